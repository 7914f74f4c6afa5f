// The main window's arrangement: the tile models, the snap answer for QML and the callbacks.
#include "main_arrangement.hpp"

#include "list_models.hpp"

namespace tandemdesk::ui {

// Both models are children of this object, so Qt deletes them with it. The pointers never change
// afterwards, which the CONSTANT properties rely on.
MainArrangement::MainArrangement(QObject* parent)
    : QObject(parent), arrange_tiles_(new ArrangeTileModel(this)), arrange_unplaced_(new ArrangeTileModel(this)) {}
MainArrangement::~MainArrangement() = default;

// Copies field by field, converting only `edge`, from UTF-8. A field added to the gadget stays at
// its default in QML until it is also copied here.
SnapResultGadget snap_gadget(const app::ui::SnapResult& r) {
    SnapResultGadget g;
    g.edge = QString::fromStdString(r.edge);
    g.guide_x = r.guide_x;
    g.guide_y = r.guide_y;
    g.span_from = r.span_from;
    g.span_to = r.span_to;
    g.x = r.x;
    g.y = r.y;
    g.has_guide_x = r.has_guide_x;
    g.has_guide_y = r.has_guide_y;
    g.fits = r.fits;
    return g;
}

// Defined here because the upcast needs the full model type, which the header only
// forward-declares.
QAbstractListModel* MainArrangement::arrange_tiles() const { return arrange_tiles_; }
QAbstractListModel* MainArrangement::arrange_unplaced() const { return arrange_unplaced_; }

void MainArrangement::place_device(const QString& device_id, double x, double y) {
    return detail::call(handlers_.place_device, device_id, x, y);
}
// QML waits for this answer, so the handler's work is part of the call.
SnapResultGadget MainArrangement::snap_tile(const QString& device_id, double x, double y) {
    return detail::call(handlers_.snap_tile, device_id, x, y);
}
void MainArrangement::auto_arrange() { return detail::call(handlers_.auto_arrange); }
void MainArrangement::unplace_device(const QString& device_id) {
    return detail::call(handlers_.unplace_device, device_id);
}

}  // namespace tandemdesk::ui
