#pragma once
// The cover shown over the web page area when the page cannot be loaded: the picture "icon_nonetwork",
// a line saying the network is not connected and a "Retry" button that hands the retry to the owner.
// It draws no background of its own and keeps its three parts centred whatever its size: the picture
// 60 above the middle, the 300 x 40 text box on the middle, the 100 x 40 button 50 below it.
// Main thread only.
#include <gtkmm/fixed.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>

#include "Shell/ShellKitExport.h"

class IconTextView;

class MEETINGSHELLKIT_EXPORT NetworkErrorView : public Gtk::Fixed {
public:
    static constexpr const char* MESSAGE = "The current network is not connected. Please check it and try again. ";
    static constexpr const char* IMAGE_NAME = "icon_nonetwork";

    // The owner gives the view its size; retryHandler runs once per press of "Retry" (may be empty).
    explicit NetworkErrorView(std::function<void()> retryHandler);
    ~NetworkErrorView() override;

    // A view whose C widget another container owns (for owners written against plain GTK).
    static NetworkErrorView* createManaged(std::function<void()> retryHandler);

    const std::function<void()>& retryHandler() const { return mRetryHandler; }
    void setRetryHandler(std::function<void()> handler) { mRetryHandler = std::move(handler); }
    Gtk::Image& netErrorImage() { return mImage; }
    Gtk::Label& netErrorLabel() { return mLabel; }
    IconTextView& retryButton() { return *mRetryButton; }

    // What the button's press does.
    void onActionRetry();

protected:
    void on_size_allocate(Gtk::Allocation& allocation) override;

private:
    void setupSubviews();

    std::function<void()> mRetryHandler;
    Gtk::Image mImage;
    Gtk::Label mLabel;
    std::unique_ptr<IconTextView> mRetryButton;
};
