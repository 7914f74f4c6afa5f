#pragma once

// The display window's frame: the newest picture of its DisplayState stretched over the whole
// item, without keeping the aspect ratio.
//
//   FrameItem { anchors.fill: parent; source: display.state }
//
// On the OpenGL back end a GPU picture is written, on the render thread, into one of three
// textures the item owns (picture n into texture n mod 3), and its buffer is let go right after
// the write. A CPU picture (display_frame) becomes a scene-graph texture on any back end.

#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include "display_state.hpp"

namespace tandemdesk::ui {

class FrameItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tandemdesk::ui::DisplayState* source READ source WRITE set_source NOTIFY source_changed)

public:
    explicit FrameItem(QQuickItem* parent = nullptr);

    DisplayState* source() const { return state_.data(); }
    void set_source(DisplayState* state);

Q_SIGNALS:
    void source_changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QPointer<DisplayState> state_;
    QMetaObject::Connection frame_connection_;
    QMetaObject::Connection gpu_connection_;
    // Whether the CPU picture changed since the render thread last made a texture of it.
    bool image_dirty_ = false;
};

}  // namespace tandemdesk::ui
