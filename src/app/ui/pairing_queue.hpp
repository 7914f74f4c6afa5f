#pragma once

// The pairing requests waiting for the user, one per computer, oldest first. The dialog shows
// the oldest; an answer goes to the computer that was on screen when the button was pressed,
// and only then does the next request come up. A computer that asks again while it waits
// keeps its place and gets its new name and code.
//
//     auto& q = pairing_queue();
//     if (q.offer({id, name, code})) show(*q.shown());   // it is the one on screen
//     …
//     q.answered(id_on_screen);                           // then show(*q.shown()) if any
//
// Lives for the run, not in a window: a window built again shows the same request.
// UI thread only.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tandemdesk::app::ui {

// The pause between an answer and the next request's dialog, so that a double click on
// "Trust" cannot answer a request whose code the user has not seen yet.
inline constexpr std::chrono::milliseconds k_next_pairing_delay{500};

struct PairingPrompt {
    std::string device_id;  // hyphenated lower-case UUID, as the dialog's answer sends it
    std::string name;
    std::string code;

    friend bool operator==(const PairingPrompt&, const PairingPrompt&) = default;
};

class PairingQueue {
public:
    // Queues a request, or updates the waiting one of the same computer in place. True when
    // the request is the one to show (what is on screen changes or was empty).
    bool offer(PairingPrompt prompt);
    // The oldest request; nullptr when none waits.
    const PairingPrompt* shown() const { return waiting_.empty() ? nullptr : &waiting_.front(); }
    // Drops the request of `device_id` wherever it stands. True when one was dropped.
    bool answered(std::string_view device_id);
    std::size_t size() const { return waiting_.size(); }
    // A new run: the end of the UI run, and between tests.
    void clear() { waiting_.clear(); }

private:
    std::deque<PairingPrompt> waiting_;
};

// The run's one instance.
PairingQueue& pairing_queue();

}  // namespace tandemdesk::app::ui
