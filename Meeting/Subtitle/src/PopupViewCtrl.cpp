/*
 * Builds a small popup list the first time it is asked for: a black-painted overlay holding a
 * vertical box with one fixed-size cell per text. Both view() and tableView() start the same
 * sequence, in which loadView creates the overlay and the texts, and viewDidLoad then adds the box
 * and fills it through reloadData. The background comes separately, once the popup is part of a
 * window.
 */
#include "Subtitle/PopupViewCtrl.h"

#include <gtkmm/window.h>

namespace {
constexpr int TABLE_PADDING = 10;
}  // namespace

bool MyPopoverBackgroundView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
    cr->set_source_rgba(0, 0, 0, 1);
    cr->paint();
    return true;
}

CustomPopover::CustomPopover() = default;
CustomPopover::~CustomPopover() {
    // Detaches the main child while the overlay is still whole; the member owning it is destroyed
    // only after this body.
    if (mBackground) remove();
}

void CustomPopover::addContent(Gtk::Widget& content) {
    add_overlay(content);
    content.show();
}

void CustomPopover::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
    Gtk::Overlay::on_hierarchy_changed(previousToplevel);
    // get_toplevel() returns the topmost ancestor even when that is not a window, so the cast
    // tells whether the popup is really in one.
    if (dynamic_cast<Gtk::Window*>(get_toplevel())) viewDidMoveToWindow();
}

void CustomPopover::viewDidMoveToWindow() {
    // The hierarchy can change more than once, and an overlay takes a single main child, so later
    // calls must not add another.
    if (mBackground) return;
    // The overlay's main child: beneath every other child, and as large as the popup.
    mBackground = std::make_unique<MyPopoverBackgroundView>();
    mBackground->set_hexpand(true);
    mBackground->set_vexpand(true);
    add(*mBackground);
    mBackground->show();
}

PopUpCell::PopUpCell(const NvRect& frame) { setupUI(frame); }

void PopUpCell::setupUI(const NvRect& frame) {
    mFrame = frame;
    mLab.override_color(Gdk::RGBA("#ffffff"));
    mLab.set_selectable(false);
    put(mLab, 0, 0);
    show_all_children();
}

void PopUpCell::get_preferred_width_vfunc(int& minimum, int& natural) const {
    minimum = natural = static_cast<int>(mFrame.width);
}

void PopUpCell::get_preferred_height_vfunc(int& minimum, int& natural) const {
    minimum = natural = static_cast<int>(mFrame.height);
}

void PopUpCell::on_size_allocate(Gtk::Allocation& allocation) {
    set_allocation(allocation);
    // The label keeps the frame's box whatever its text would like.
    int minimum = 0;
    int natural = 0;
    // GTK expects a widget to be measured before it is allocated; the results themselves are not
    // used.
    mLab.get_preferred_width(minimum, natural);
    mLab.get_preferred_height(minimum, natural);
    Gtk::Allocation box(allocation.get_x(), allocation.get_y(), static_cast<int>(mFrame.width), static_cast<int>(mFrame.height));
    mLab.size_allocate(box);
}

void PopUpCell::setText(const std::string& text) { mLab.set_text(text); }

PopupViewCtrl::PopupViewCtrl() = default;
PopupViewCtrl::~PopupViewCtrl() = default;

CustomPopover& PopupViewCtrl::view() {
    if (!mView) {
        // The order matters: viewDidLoad adds the box to *mView and fills it from the texts set
        // here.
        loadView();
        viewDidLoad();
    }
    return *mView;
}

Gtk::Box& PopupViewCtrl::tableView() {
    // Called for its side effect: on first use it creates the box dereferenced below.
    view();
    return *mTableView;
}

void PopupViewCtrl::loadView() {
    mView = std::make_unique<CustomPopover>();
    mDataArrays = {"一行", "两行", "三行"};
    const NvRect item = makeItemFrame();
    // Three texts in cells 20 high would give 3 * 20 + 10 = 70.
    mView->set_size_request(static_cast<int>(item.width),
                            static_cast<int>(item.height) * static_cast<int>(mDataArrays.size()) + TABLE_PADDING);
}

void PopupViewCtrl::viewDidLoad() {
    mTableView = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    mTableView->set_halign(Gtk::ALIGN_FILL);
    mTableView->set_valign(Gtk::ALIGN_START);
    mView->addContent(*mTableView);
    reloadData();
}

void PopupViewCtrl::reloadData() {
    if (!mTableView) return;
    // The cells belong to mCells, so they leave the box before clear() destroys them.
    // get_children() returns a separate list, which makes removing during the loop possible.
    for (auto* child : mTableView->get_children()) mTableView->remove(*child);
    mCells.clear();
    for (int row = 0; row < numberOfRowsInTableView(); ++row) {
        auto cell = viewForTableColumn(CELL_IDENTIFIER, row);
        if (!cell) continue;
        mTableView->pack_start(*cell, Gtk::PACK_SHRINK);
        mCells.push_back(std::move(cell));
    }
    mTableView->show_all();
}

std::unique_ptr<PopUpCell> PopupViewCtrl::viewForTableColumn(const std::string& column, int row) const {
    // An unknown column or a row out of range gives null, which reloadData skips.
    if (column != CELL_IDENTIFIER || row < 0 || row >= numberOfRowsInTableView()) return nullptr;
    auto cell = std::make_unique<PopUpCell>(makeItemFrame());
    cell->setText(mDataArrays[static_cast<std::size_t>(row)]);
    return cell;
}
