#pragma once
// The lines popup: a small black popup listing "一行", "两行", "三行" in white, one 50 x 20 row each,
// 50 x 70 in all. Its content view paints the whole window it is put into black, beneath everything
// else. Main thread only.
#include <gtkmm/drawingarea.h>
#include <gtkmm/box.h>
#include <gtkmm/fixed.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <memory>
#include <string>
#include <vector>

#include "Subtitle/SubtitleExport.h"
#include "Subtitle/SubtitleTypes.h"

// Fills its whole area with opaque black.
class MEETINGSUBTITLE_EXPORT MyPopoverBackgroundView : public Gtk::DrawingArea {
protected:
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

// The popup's view: once it is in a window, a background view filling the window lies beneath its
// other content.
class MEETINGSUBTITLE_EXPORT CustomPopover : public Gtk::Overlay {
public:
    CustomPopover();
    ~CustomPopover() override;
    // Puts the content above the background.
    void addContent(Gtk::Widget& content);
    MyPopoverBackgroundView* backgroundView() const { return mBackground.get(); }

protected:
    void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

private:
    void viewDidMoveToWindow();
    std::unique_ptr<MyPopoverBackgroundView> mBackground;
};

// One row: a white label of exactly the row's frame, neither editable nor selectable.
class MEETINGSUBTITLE_EXPORT PopUpCell : public Gtk::Fixed {
public:
    explicit PopUpCell(const NvRect& frame);
    void setText(const std::string& text);
    Gtk::Label& lab() { return mLab; }

protected:
    void get_preferred_width_vfunc(int& minimum, int& natural) const override;
    void get_preferred_height_vfunc(int& minimum, int& natural) const override;
    void on_size_allocate(Gtk::Allocation& allocation) override;

private:
    void setupUI(const NvRect& frame);
    NvRect mFrame;
    Gtk::Label mLab;
};

class MEETINGSUBTITLE_EXPORT PopupViewCtrl {
public:
    static constexpr const char* CELL_IDENTIFIER = "PopUpCell";
    static constexpr int ROW_HEIGHT = 20;

    PopupViewCtrl();
    ~PopupViewCtrl();
    PopupViewCtrl(const PopupViewCtrl&) = delete;
    PopupViewCtrl& operator=(const PopupViewCtrl&) = delete;

    // The view, made and loaded on first use.
    CustomPopover& view();
    // The table: one cell per row, top to bottom.
    Gtk::Box& tableView();
    const std::vector<std::string>& dataArrays() const { return mDataArrays; }

    static NvRect makeItemFrame() { return NvRect{0, 0, 50, 20}; }
    void reloadData();

    // The table's data source.
    int numberOfRowsInTableView() const { return static_cast<int>(mDataArrays.size()); }
    int heightOfRow(int) const { return ROW_HEIGHT; }
    // A new cell with the row's text for the column "PopUpCell"; none for any other column.
    std::unique_ptr<PopUpCell> viewForTableColumn(const std::string& column, int row) const;

private:
    void loadView();
    void viewDidLoad();

    std::unique_ptr<CustomPopover> mView;
    std::unique_ptr<Gtk::Box> mTableView;
    std::vector<std::unique_ptr<PopUpCell>> mCells;
    std::vector<std::string> mDataArrays;
};
