#pragma once

// The main window's arrangement: the tiles, the computers not placed yet, the bounds and
// counts the page lays itself out by, and the page's callbacks (snap_tile answers where a
// dragged tile would land). QML reads them as `state.arrangement.…`.
//
// A setter emits its change signal only when the value differs; a callback whose handler is
// empty does nothing (snap_tile then answers the default result). UI thread only.

#include <functional>

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include "app/ui/rows.hpp"
#include "state_fields.hpp"

namespace tandemdesk::ui {

class ArrangeTileModel;

// Where a dragged tile would land, as QML reads it. All zero, empty or false by default
// (which also means "does not fit": a drop with it sends nothing).
struct SnapResultGadget {
    Q_GADGET
    QML_ANONYMOUS
    Q_PROPERTY(QString edge MEMBER edge)
    Q_PROPERTY(double guide_x MEMBER guide_x)
    Q_PROPERTY(double guide_y MEMBER guide_y)
    Q_PROPERTY(double span_from MEMBER span_from)
    Q_PROPERTY(double span_to MEMBER span_to)
    Q_PROPERTY(double x MEMBER x)
    Q_PROPERTY(double y MEMBER y)
    Q_PROPERTY(bool has_guide_x MEMBER has_guide_x)
    Q_PROPERTY(bool has_guide_y MEMBER has_guide_y)
    Q_PROPERTY(bool fits MEMBER fits)

public:
    QString edge;
    double guide_x = 0.0;
    double guide_y = 0.0;
    double span_from = 0.0;
    double span_to = 0.0;
    double x = 0.0;
    double y = 0.0;
    bool has_guide_x = false;
    bool has_guide_y = false;
    bool fits = false;

    friend bool operator==(const SnapResultGadget&, const SnapResultGadget&) = default;
};

// The shell's plain answer as QML reads it.
SnapResultGadget snap_gadget(const app::ui::SnapResult& r);

struct ArrangementHandlers {
    std::function<void(const QString&, double, double)> place_device;
    std::function<SnapResultGadget(const QString&, double, double)> snap_tile;
    std::function<void()> auto_arrange;
    std::function<void(const QString&)> unplace_device;
};

class MainArrangement : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of MainWindowState")
    // Written by the shell from each device snapshot and arrangement.
    Q_PROPERTY(QAbstractListModel* arrange_tiles READ arrange_tiles CONSTANT)
    Q_PROPERTY(QAbstractListModel* arrange_unplaced READ arrange_unplaced CONSTANT)
    TD_STATE_FIELD(double, arrange_bounds_x, 0.0)
    TD_STATE_FIELD(double, arrange_bounds_y, 0.0)
    TD_STATE_FIELD(double, arrange_bounds_w, 0.0)
    TD_STATE_FIELD(double, arrange_bounds_h, 0.0)
    TD_STATE_FIELD(double, arrange_max_tile_w, 0.0)
    TD_STATE_FIELD(double, arrange_max_tile_h, 0.0)
    TD_STATE_FIELD(int, arrange_unreachable_count, 0)
    TD_STATE_FIELD(int, arrange_connected_count, 0)

public:
    explicit MainArrangement(QObject* parent = nullptr);
    ~MainArrangement() override;

    void set_handlers(ArrangementHandlers handlers) { handlers_ = std::move(handlers); }

    QAbstractListModel* arrange_tiles() const;
    ArrangeTileModel& arrange_tiles_model() { return *arrange_tiles_; }
    const ArrangeTileModel& arrange_tiles_model() const { return *arrange_tiles_; }
    QAbstractListModel* arrange_unplaced() const;
    ArrangeTileModel& arrange_unplaced_model() { return *arrange_unplaced_; }
    const ArrangeTileModel& arrange_unplaced_model() const { return *arrange_unplaced_; }

    Q_INVOKABLE void place_device(const QString& device_id, double x, double y);
    Q_INVOKABLE tandemdesk::ui::SnapResultGadget snap_tile(const QString& device_id, double x, double y);
    Q_INVOKABLE void auto_arrange();
    Q_INVOKABLE void unplace_device(const QString& device_id);

private:
    ArrangementHandlers handlers_;
    ArrangeTileModel* arrange_tiles_;
    ArrangeTileModel* arrange_unplaced_;
};

}  // namespace tandemdesk::ui
