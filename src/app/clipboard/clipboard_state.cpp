// The paste promise behind a peer's copied files, and the manifest checks.
#include "app/clipboard/clipboard_state.hpp"

#include "core/sanitize.hpp"

namespace tandemdesk::app {

namespace {

bool settled(const PastePromise::State& s) {
    return std::holds_alternative<PastePromise::Ready>(s) || std::holds_alternative<PastePromise::PullFailed>(s) ||
           std::holds_alternative<PastePromise::Revoked>(s);
}

}  // namespace

PastePromise::State PastePromise::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool PastePromise::pull_started() const {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<Pulling>(state_) || std::holds_alternative<Ready>(state_);
}

bool PastePromise::failed() const {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<Revoked>(state_);
}

PastePromise::State PastePromise::wait_settled(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, limit, [this] { return settled(state_); });
    return state_;
}

std::shared_ptr<PastePromise> new_clipboard_promise(rt::Sender<PullRequest> pulls, const core::DeviceId& from,
                                                    std::uint64_t clip_seq) {
    return std::make_shared<PastePromise>(std::move(pulls), from, clip_seq);
}

void settle_promise(PastePromise& promise, PromiseOutcome outcome) {
    {
        std::lock_guard lock(promise.mutex_);
        if (settled(promise.state_)) return;
        if (outcome) {
            promise.state_ = PastePromise::Ready{std::move(*outcome)};
        } else {
            promise.state_ = PastePromise::PullFailed{std::move(outcome.error()), std::chrono::steady_clock::now()};
        }
    }
    promise.settled_.notify_all();
}

void fail_promise(PastePromise& promise, std::string reason) {
    {
        std::lock_guard lock(promise.mutex_);
        promise.state_ = PastePromise::Revoked{std::move(reason)};
    }
    promise.settled_.notify_all();
}

bool unsafe_manifest_path(std::string_view path) { return !core::sanitize_relative_path(path).has_value(); }

std::uint64_t manifest_text_bytes(std::span<const std::string> names, std::span<const std::string> dirs) {
    std::uint64_t total = 0;
    for (const auto& n : names) total += n.size();
    for (const auto& d : dirs) total += d.size();
    return total;
}

}  // namespace tandemdesk::app
