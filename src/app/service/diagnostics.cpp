// This computer's plain-text diagnostics report, capped at 32,768 bytes.
#include "app/service/diagnostics.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/state/device_table.hpp"
#include "app/link/link.hpp"
#include "app/service/recent_log.hpp"
#include "core/packet.hpp"

namespace tandemdesk::app {

namespace {

// Builds a plain-text snapshot of the core state and fits as much recent log beneath it as the
// size cap allows. The small helpers turn optional values into text, report_head joins them into
// the head line by line, and cap_diagnostics_report then adds the log. When the two do not fit
// together, the oldest log lines give way and the head stays whole. The state is taken by const
// reference and only read; the log comes separately from the process-wide ring.
std::string some(const std::string& inner) { return fmt::format("Some({})", inner); }

// An empty focus means that input stays on this computer, so it prints as Local instead of None.
std::string focus_text(const CoreState& s) { return s.control.focus ? fmt::format("Remote({})", s.control.focus->to_string()) : "Local"; }

// The pair brings its own parentheses and some() adds another set, so a set value reads like
// "Some((id, name))".
std::string controlled_by_text(const CoreState& s) {
    if (!s.control.controlled_by) return "None";
    return some(fmt::format("({}, {})", s.control.controlled_by->first.to_string(), core::debug_name(s.control.controlled_by->second)));
}

std::string active_peer_text(const CoreState& s) { return s.control.active_peer ? some(s.control.active_peer->to_string()) : "None"; }

// The cast truncates toward zero, so 1999.9 ms prints as 1999. The unit is left to the caller's
// format string.
std::string whole_ms(Duration d) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string pending_drop_line(const CoreState& s) {
    if (!s.transfer.pending_drop) return "pending_drop: none\n";
    const auto& d = *s.transfer.pending_drop;
    // Without a drag-and-drop backend the outcome is an empty optional. That compares unequal to
    // Delivered, so os_delivered prints false rather than needing a case of its own.
    const auto outcome = s.drag_drop ? s.drag_drop->native_drop_outcome() : std::nullopt;
    const bool delivered = outcome == platform::NativeDropOutcome::Delivered;
    return fmt::format(
        "pending_drop: from={} id={} trigger={} native={} press_fired={} press_retries={} os_delivered={} "
        "already_dropped={}\n",
        d.from.to_string(), d.id, d.trigger == DropTrigger::RemoteRelease ? "RemoteRelease" : "LocalRelease", d.native,
        d.press_fired, d.press_retries, delivered, d.already_dropped);
}

// An empty list gives an empty string, which the callers' brackets turn into "[]".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out.append(sep);
        out.append(item);
    }
    return out;
}

// Some lines are conditional: the keyboard hook line needs a capture backend that returns
// statistics, and the native drop line needs a capture backend. Code that reads the report should
// therefore look for a line's label and not count lines.
std::string report_head(const CoreState& s) {
    const auto now = s.now();
    std::string out;
    out += fmt::format("{} ({}) v0.1.0\n", s.config().device_name, "linux");
    out += fmt::format("focus={} controlled_by={} active_peer={} input_locked={}\n", focus_text(s),
                       controlled_by_text(s), active_peer_text(s), s.control.input_locked);
    // The owner is stored with a time point, and its age is worked out against the moment this
    // report is built.
    const auto owner = s.control.kbd_owner ? fmt::format("{} ({}ms ago)", s.control.kbd_owner->first.to_string(),
                                                 whole_ms(now - s.control.kbd_owner->second))
                                   : std::string("none");
    // "unknown" stays both when there is no capture backend and when the backend has no answer.
    std::string idle = "unknown";
    if (s.capture) {
        if (auto keys = s.capture->local_keys_idle()) idle = fmt::format("{}ms", keys->count());
    }
    out += fmt::format("share_keyboard={} focus_held={} forwarding_keyboard={} kbd_owner={} local_keys_idle={}\n",
                       s.config().share_keyboard, s.control.focus_held, s.control.forwarding_keyboard, owner, idle);
    if (s.capture) {
        // The backends count what the hook saw and forwarded; none counts refreshes.
        if (auto hook = s.capture->keyboard_hook_stats()) {
            out += fmt::format("keyboard hook: seen={} fwd={} refreshes={}\n", hook->first, hook->second, 0);
        }
    }
    out += pending_drop_line(s);
    if (s.capture) {
        // A backend without drag and drop answers as one that sees no drag.
        const auto held = s.drag_drop ? s.drag_drop->left_button_held() : std::nullopt;
        const bool awaiting = s.drag_drop && s.drag_drop->native_drop_awaiting_press();
        out += fmt::format("native_drop_awaiting_press={} left_button_held={}\n", awaiting,
                           held ? fmt::format("Some({})", *held) : std::string("None"));
    }
    std::vector<std::string> incoming;
    for (const auto& [key, record] : s.transfer.incoming) {
        // Reads as sender/transfer, then received/expected bytes, for example "peer/7 1024/4096B"
        // for a transfer a quarter done.
        incoming.push_back(fmt::format("{}/{} {}/{}B", key.first.to_string(), key.second, record.bytes_so_far(), record.total_bytes));
    }
    out += fmt::format("incoming: [{}]\n", joined(incoming, ", "));
    std::vector<std::string> outgoing;
    for (const auto& [key, record] : s.transfer.outgoing) {
        (void)record;
        outgoing.push_back(fmt::format("{}/{}", key.first.to_string(), key.second));
    }
    out += fmt::format("outgoing: [{}]\n", joined(outgoing, ", "));
    std::vector<std::string> sessions;
    for (const auto& [id, entry] : s.sessions) {
        (void)entry;
        // A session can outlive or precede its entry in the device table, so a failed lookup
        // prints "?" and the id still identifies the peer.
        const auto* device = find_device(s.net.devices, id);
        const auto features = s.link.peer_features.find(id);
        // A peer without a feature entry and a peer with an empty feature list both print "-", so
        // the report does not tell the two apart.
        const auto feature_text = features == s.link.peer_features.end() || features->second.empty()
                                      ? std::string("-")
                                      : joined(features->second, "+");
        sessions.push_back(fmt::format("{} ({}) features=[{}]", device ? device->name : std::string("?"), id.to_string(),
                                       feature_text));
    }
    out += fmt::format("sessions: [{}]\n", joined(sessions, ", "));
    out += fmt::format("our features: [{}]\n", joined(advertised_features(s.config()), "+"));
    out += fmt::format("drop_dir={}\n", s.transfer.drop_dir.string());
    // This marker ends the head; the log text is appended directly after its newline.
    out += "-- recent log --\n";
    return out;
}

}  // namespace

// Expects a head that already ends in a newline, since nothing is put between it and the log.
std::string cap_diagnostics_report(std::string head, std::string_view log) {
    const auto n = head.size();
    if (n + log.size() <= k_diag_report_cap) {
        head.append(log);
        return head;
    }
    // Keeps the log's tail. With a head of 1,000 bytes and a log of 40,000, 31,768 bytes are left,
    // so start is 40,000 - 31,768 = 8,232. A head that reaches the cap by itself sets start to the
    // log's end and nothing is appended; testing this first also keeps the unsigned subtraction
    // from wrapping.
    std::size_t start = n >= k_diag_report_cap ? log.size() : log.size() - (k_diag_report_cap - n);
    while (start < log.size() && (static_cast<unsigned char>(log[start]) & 0xC0) == 0x80) ++start;
    // The byte cut usually lands inside a line, so the rest of that line is dropped up to its
    // newline. If no newline follows, the tail is kept from the character boundary found above.
    if (const auto nl = log.find('\n', start); nl != std::string_view::npos) start = nl + 1;
    head.append(log.substr(start));
    return head;
}

std::string diagnostics_report(const CoreState& state) {
    // Two limits apply in turn: the newest 200 entries by count, then the byte cap. Both matter,
    // because 200 entries of about 500 bytes come to some 100,000 bytes, three times the cap.
    return cap_diagnostics_report(report_head(state), format_recent_log(k_diag_report_log_lines));
}

}  // namespace tandemdesk::app
