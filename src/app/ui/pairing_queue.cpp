// The pairing requests waiting for the user, one per computer, oldest first.
#include "app/ui/pairing_queue.hpp"

#include <algorithm>
#include <utility>

namespace tandemdesk::app::ui {

bool PairingQueue::offer(PairingPrompt prompt) {
    const auto same = std::ranges::find(waiting_, prompt.device_id, &PairingPrompt::device_id);
    if (same == waiting_.end()) {
        waiting_.push_back(std::move(prompt));
        // A size of 1 means the queue was empty, so the new request is the one to show.
        return waiting_.size() == 1;
    }
    *same = std::move(prompt);
    // If B asks again while A is in front, B's entry is updated but the result is false, as the
    // screen still shows A.
    return same == waiting_.begin();
}

bool PairingQueue::answered(std::string_view device_id) {
    const auto it = std::ranges::find(waiting_, device_id, &PairingPrompt::device_id);
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    return true;
}

PairingQueue& pairing_queue() {
    // Made on the first call and shared by every later one.
    static PairingQueue queue;
    return queue;
}

}  // namespace tandemdesk::app::ui
