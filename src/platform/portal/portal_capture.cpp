// The Wayland capture handle: commands queued to the detached "tandemdesk-portal" thread.
#include "platform/portal/portal_capture.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/x11/x11_capture.hpp"  // WakeFd
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::portal";
constexpr std::string_view k_thread_name = "tandemdesk-portal";
constexpr std::string_view k_thread_gone = "portal thread is gone";

std::jthread spawn_named(std::string name, std::function<void()> body) {
    return rt::spawn_thread(std::move(name), std::move(body));
}

}  // namespace

PortalCapture::PortalCapture(PortalOptions options)
    : wake_(std::make_shared<WakeFd>()), ready_(std::make_shared<std::atomic<bool>>(false)) {
    auto [tx, rx] = rt::make_unbounded_channel<PortalCommand>();
    commands_ = std::move(tx);
    auto spawn = options.spawn ? std::move(options.spawn) : spawn_named;
    // The receiver lives in the body: if no thread takes the body, the queue is closed.
    auto receiver = std::make_shared<rt::Receiver<PortalCommand>>(std::move(rx));
    try {
        // Without its wake-up fd the thread could not hear a command while it waits.
        if (wake_->error() != 0) throw std::system_error(wake_->error(), std::generic_category(), "eventfd");
        auto thread = spawn(std::string(k_thread_name),
                            [receiver, wake = wake_, ready = ready_, options = std::move(options)]() mutable {
                                portal_main(std::move(*receiver), wake, ready, options);
                                if (options.on_thread_end) options.on_thread_end();
                            });
        // Nobody waits for it: the closed queue ends it.
        if (thread.joinable()) thread.detach();
    } catch (const std::system_error& e) {
        rt::log::error(k_target, fmt::format("cannot spawn portal thread: {}", e.what()));
    }
    receiver.reset();
}

PortalCapture::~PortalCapture() {
    commands_.reset();
    wake_->ring();
}

PlatformResult PortalCapture::send(PortalCommand command) {
    if (!commands_ || !commands_->try_send(std::move(command))) {
        return std::unexpected(PlatformError::api(std::string(k_thread_gone)));
    }
    wake_->ring();
    return {};
}

PlatformResult PortalCapture::start(CaptureSink) {
    return std::unexpected(PlatformError::unsupported("start() on the edge-triggered portal backend"));
}

PlatformResult PortalCapture::release_at(std::optional<PointerPos> cursor) {
    return send(portal_command::Release{cursor});
}

PlatformResult PortalCapture::arm_edges(std::vector<core::Edge> edges, CaptureSink sink) {
    return send(portal_command::Arm{std::move(edges), std::move(sink)});
}

}  // namespace tandemdesk::platform
