#include "NvCommonLib/MainWakeup.h"

#include <glib.h>

#include <atomic>

struct MainWakeup::Source {
    GSource base;
    // Set by signal until the handler's call begins: further signals then need no wake-up.
    std::atomic<bool> signalled;
    MainWakeup::Handler* handler;
};

namespace {

gboolean dispatchWakeup(GSource* source, GSourceFunc, gpointer) {
    auto* s = reinterpret_cast<MainWakeup::Source*>(source);
    g_source_set_ready_time(source, -1);
    // From here on a signal makes the source ready again, so work handed over while the handler
    // runs is not left waiting. The exchange also makes the signaller's writes visible here.
    s->signalled.exchange(false, std::memory_order_acq_rel);
    if (*s->handler) (*s->handler)();
    return G_SOURCE_CONTINUE;
}

void finalizeWakeup(GSource* source) {
    auto* s = reinterpret_cast<MainWakeup::Source*>(source);
    delete s->handler;
    s->signalled.~atomic();
}

GSourceFuncs gWakeupFuncs = {nullptr, nullptr, dispatchWakeup, finalizeWakeup, nullptr, nullptr};

}  // namespace

MainWakeup::MainWakeup(Handler handler)
    : mSource(reinterpret_cast<Source*>(g_source_new(&gWakeupFuncs, sizeof(Source)))) {
    new (&mSource->signalled) std::atomic<bool>(false);
    mSource->handler = new Handler(std::move(handler));
    mSource->signalled.store(false, std::memory_order_release);
    g_source_set_priority(&mSource->base, G_PRIORITY_DEFAULT);
    g_source_set_name(&mSource->base, "MainWakeup");
    g_source_attach(&mSource->base, g_main_context_default());
}

MainWakeup::~MainWakeup() {
    g_source_destroy(&mSource->base);
    g_source_unref(&mSource->base);
}

void MainWakeup::signal() {
    if (!mSource->signalled.exchange(true, std::memory_order_acq_rel)) g_source_set_ready_time(&mSource->base, 0);
}
