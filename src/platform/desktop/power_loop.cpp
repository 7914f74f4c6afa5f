// The keep-awake thread's worker and loop: Inhibit and UnInhibit as the wish changes.
#include "platform/desktop/power_loop.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

constexpr const char* k_target = "tandemdesk_platform::power";
constexpr const char* k_imp_target = "tandemdesk_platform::power::imp";
const std::string k_application = "Tandemdesk";
const std::string k_reason = "Linked to another computer";

}  // namespace

KeepAwakeWorker::KeepAwakeWorker(ScreenSaverOpener open) : open_(std::move(open)) {}

void KeepAwakeWorker::apply(bool wanted) {
    if (wanted == current_) return;
    if (wanted) {
        std::expected<std::uint32_t, std::string> taken = std::unexpected(std::string());
        if (!screensaver_) {
            // No connection is kept on failure, so the next change to on opens again.
            auto opened = open_ ? open_() : std::unexpected(std::string("no session bus"));
            if (opened) {
                screensaver_ = std::move(*opened);
            } else {
                taken = std::unexpected(std::move(opened.error()));
            }
        }
        if (screensaver_) taken = screensaver_->inhibit(k_application, k_reason);
        if (taken) {
            cookie_ = *taken;
            rt::log::info(k_target, "keep-awake inhibitor acquired");
        } else {
            // Nothing is held: the WARN says so, and no "acquired" may follow it.
            cookie_.reset();
            rt::log::warn(k_imp_target, fmt::format("ScreenSaver.Inhibit unavailable: {}", taken.error()));
        }
    } else {
        // The cookie is forgotten whatever UnInhibit answers: a restarted service no longer knows it.
        const auto cookie = std::exchange(cookie_, std::nullopt);
        if (screensaver_ && cookie) {
            if (auto returned = screensaver_->uninhibit(*cookie); !returned) {
                rt::log::warn(k_imp_target, fmt::format("ScreenSaver.UnInhibit failed: {}", returned.error()));
            }
        }
        // Only an inhibition that was held is released.
        if (cookie) rt::log::info(k_target, "keep-awake inhibitor released");
    }
    current_ = wanted;
}

void run_keep_awake_loop(rt::Receiver<bool>& requests, KeepAwakeWorker& worker) {
    while (auto first = requests.blocking_recv()) {
        bool wanted = *first;
        // The core asks on every pass of its loop: only the newest of a pile-up counts.
        while (auto next = requests.try_recv()) wanted = *next;
        worker.apply(wanted);
    }
}

}  // namespace tandemdesk::platform
