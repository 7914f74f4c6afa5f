// The display window's frame item: a texture ring written on the render thread (OpenGL), or a
// texture made from the CPU picture (any back end).
#include "frame_item.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtQuick/QQuickWindow>
#include <QtQuick/QSGImageNode>
#include <QtQuick/qsgtexture_platform.h>

#include "app/extend/frame_slot.hpp"
#include "runtime/log.hpp"
#include "window_host.hpp"

namespace tandemdesk::ui {
namespace {

constexpr std::size_t k_ring = 3;
// Colour pictures fill textures of this size when no stream picture has set one.
constexpr QSize k_fill_size{1920, 1080};

// GL state that writing a texture touches, put back afterwards: the scene graph's renderer
// keeps its own idea of it.
class SavedGlState {
public:
    explicit SavedGlState(QOpenGLFunctions& f) : f_(f) {
        f_.glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture_);
        f_.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer_);
        f_.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment_);
        f_.glGetFloatv(GL_COLOR_CLEAR_VALUE, clear_.data());
        f_.glGetBooleanv(GL_COLOR_WRITEMASK, mask_.data());
        scissor_ = f_.glIsEnabled(GL_SCISSOR_TEST);
    }
    ~SavedGlState() {
        f_.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
        f_.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer_));
        f_.glPixelStorei(GL_UNPACK_ALIGNMENT, alignment_);
        f_.glClearColor(clear_[0], clear_[1], clear_[2], clear_[3]);
        f_.glColorMask(mask_[0], mask_[1], mask_[2], mask_[3]);
        if (scissor_) f_.glEnable(GL_SCISSOR_TEST);
    }
    SavedGlState(const SavedGlState&) = delete;
    SavedGlState& operator=(const SavedGlState&) = delete;

private:
    QOpenGLFunctions& f_;
    GLint texture_ = 0;
    GLint framebuffer_ = 0;
    GLint alignment_ = 4;
    std::array<GLfloat, 4> clear_{};
    std::array<GLboolean, 4> mask_{};
    GLboolean scissor_ = GL_FALSE;
};

// Three textures of one size; made and deleted on the render thread with its context current.
struct GlRing {
    QSize size;
    std::array<GLuint, k_ring> ids{};
    std::array<std::unique_ptr<QSGTexture>, k_ring> wrapped;
    GLuint framebuffer = 0;

    bool empty() const { return ids[0] == 0; }

    void release() {
        for (auto& w : wrapped) w.reset();
        auto* context = QOpenGLContext::currentContext();
        if (context != nullptr && !empty()) {
            QOpenGLFunctions* f = context->functions();
            f->glDeleteTextures(static_cast<GLsizei>(k_ring), ids.data());
            if (framebuffer != 0) f->glDeleteFramebuffers(1, &framebuffer);
        }
        ids = {};
        framebuffer = 0;
        size = {};
    }
};

// The item's root node: its image node (a child) and the ring, which goes with it.
class FrameNode final : public QSGNode {
public:
    ~FrameNode() override { ring.release(); }
    QSGImageNode* image = nullptr;
    GlRing ring;
};

std::optional<GlRing> make_ring(QOpenGLFunctions& f, QQuickWindow* window, QSize size, std::string& error) {
    GlRing ring;
    ring.size = size;
    f.glGenTextures(static_cast<GLsizei>(k_ring), ring.ids.data());
    for (std::size_t i = 0; i < k_ring; ++i) {
        f.glBindTexture(GL_TEXTURE_2D, ring.ids[i]);
        f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        f.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, size.width(), size.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        ring.wrapped[i].reset(QNativeInterface::QSGOpenGLTexture::fromNative(ring.ids[i], window, size));
        if (!ring.wrapped[i]) error = "the OpenGL texture could not be wrapped";
    }
    f.glGenFramebuffers(1, &ring.framebuffer);
    if (const GLenum e = f.glGetError(); e != GL_NO_ERROR) error = "OpenGL error " + std::to_string(e);
    if (!error.empty()) {
        ring.release();
        return std::nullopt;
    }
    return ring;
}

// Writes `picture` into texture serial mod 3 of the node's ring (made or remade for its size).
// The texture written, or nothing with `error` set.
QSGTexture* write_gpu_picture(FrameNode& node, QQuickWindow* window, const GpuPicture& picture, std::string& error) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (context == nullptr) {
        error = "no current OpenGL context";
        return nullptr;
    }
    QOpenGLFunctions& f = *context->functions();
    SavedGlState saved(f);
    const QSize size = picture.fill ? (node.ring.empty() ? k_fill_size : node.ring.size)
                                    : QSize(static_cast<int>(picture.width), static_cast<int>(picture.height));
    if (node.ring.empty() || node.ring.size != size) {
        auto made = make_ring(f, window, size, error);
        if (!made) return nullptr;
        // The node shows a texture of the old ring until its new one is set.
        std::swap(node.ring, *made);
        if (node.image != nullptr) {
            node.image->setTexture(node.ring.wrapped[0].get());
            node.image->setOwnsTexture(false);
        }
        made->release();
    }
    const std::size_t slot = picture.serial % k_ring;
    if (picture.fill) {
        f.glBindFramebuffer(GL_FRAMEBUFFER, node.ring.framebuffer);
        f.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, node.ring.ids[slot], 0);
        f.glDisable(GL_SCISSOR_TEST);
        f.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        const auto& c = *picture.fill;
        f.glClearColor(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f);
        f.glClear(GL_COLOR_BUFFER_BIT);
        f.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    } else {
        f.glBindTexture(GL_TEXTURE_2D, node.ring.ids[slot]);
        // Rows of width × 4 bytes are always 4-aligned: the default unpacking reads them packed.
        f.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        f.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, size.width(), size.height(), GL_RGBA, GL_UNSIGNED_BYTE,
                          picture.rgba);
    }
    if (const GLenum e = f.glGetError(); e != GL_NO_ERROR) {
        error = "OpenGL error " + std::to_string(e);
        return nullptr;
    }
    return node.ring.wrapped[slot].get();
}

// A GPU picture drawn without OpenGL (another back end): a CPU copy of it.
QImage cpu_copy(const GpuPicture& picture) {
    if (picture.fill) {
        QImage image(k_fill_size, QImage::Format_RGB888);
        image.fill(QColor((*picture.fill)[0], (*picture.fill)[1], (*picture.fill)[2]));
        return image;
    }
    QImage image(static_cast<int>(picture.width), static_cast<int>(picture.height), QImage::Format_RGBA8888);
    if (image.isNull()) return image;
    const std::size_t row = std::size_t{picture.width} * 4;
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(image.scanLine(y), picture.rgba + static_cast<std::size_t>(y) * row, row);
    return image;
}

}  // namespace

FrameItem::FrameItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void FrameItem::set_source(DisplayState* state) {
    if (state_ == state) return;
    disconnect(frame_connection_);
    disconnect(gpu_connection_);
    state_ = state;
    if (state != nullptr) {
        frame_connection_ = connect(state, &DisplayState::display_frame_changed, this, [this] {
            image_dirty_ = true;
            update();
        });
        gpu_connection_ = connect(state, &DisplayState::gpu_picture_changed, this, [this] { update(); });
    }
    image_dirty_ = true;
    Q_EMIT source_changed();
    update();
}

QSGNode* FrameItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<FrameNode*>(old);
    QQuickWindow* win = window();
    if (state_ == nullptr || win == nullptr) return node;

    QSGTexture* texture = nullptr;
    bool owned = false;
    if (state_->gpu_picture_last()) {
        // Taken, written and let go here: the frame's buffer goes back to its pool at once.
        std::optional<GpuPicture> picture = state_->take_gpu_picture();
        if (picture) {
            if (node == nullptr) node = new FrameNode;
            std::string error;
            const bool gl = win->rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL;
            if (gl) {
                texture = write_gpu_picture(*node, win, *picture, error);
                if (texture == nullptr)
                    rt::log::warn(k_receiver_target, "texture import failed", {rt::log::field("error", error)});
            } else {
                const QImage image = cpu_copy(*picture);
                if (!image.isNull()) {
                    texture = win->createTextureFromImage(image);
                    owned = true;
                }
            }
        }
    } else if (image_dirty_) {
        image_dirty_ = false;
        const QImage& image = state_->display_frame();
        if (!image.isNull()) {
            texture = win->createTextureFromImage(image);
            owned = texture != nullptr;
        }
    }

    if (texture != nullptr) {
        app::ui::note_frame_written();
        if (node == nullptr) node = new FrameNode;
        if (node->image == nullptr) {
            node->image = win->createImageNode();
            node->image->setFiltering(QSGTexture::Linear);
            node->appendChildNode(node->image);
        }
        // The texture the node owned (a CPU picture's) goes when this one replaces it.
        node->image->setTexture(texture);
        node->image->setOwnsTexture(owned);
        if (owned && !node->ring.empty()) node->ring.release();
    }
    if (node != nullptr && node->image != nullptr) {
        node->image->setRect(boundingRect());
        node->image->setSourceRect(QRectF(QPointF(0, 0), node->image->texture()->textureSize()));
    }
    return node;
}

}  // namespace tandemdesk::ui
