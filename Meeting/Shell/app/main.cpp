// cantoradesk: the application delegate runs the start-up, the main window on the web UI page of
// the configured environment and the close flows.
#include "App/AppDelegate.h"

int main(int argc, char** argv) {
    AppDelegate delegate;
    return delegate.run(argc, argv);
}
