#pragma once

// A private session bus (a dbus-daemon child) and tests/peers/mock_portal.py on it, for the
// portal backend's tests. The program's portal client connects by address (options.bus),
// so nothing here touches the test process's environment.
//
//   MockPortal m;                      // bus and mock up (m.up())
//   PortalCapture c(m.options());
//   m.wait_call("CreateSession");      // the mock's journal, read as it comes
//   m.control(R"({"op": "activated", "barrier_id": 1})");
//
// Capture events reach a CaptureLog (thread-safe) through its sink().

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/capture_event.hpp"
#include "platform/portal/portal_capture.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::testing {

using Json = nlohmann::json;

class MockPortal {
public:
    explicit MockPortal(bool start_now = true) {
        ::signal(SIGPIPE, SIG_IGN);
        auto daemon = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
        if (!daemon) return;
        daemon_.emplace(std::move(*daemon));
        if (auto line = daemon_->read_line(); line && !line->empty()) address_ = *line;
        if (start_now && up()) start();
    }

    bool up() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

    // Fast reconnects; everything else as the program has it.
    platform::PortalOptions options(std::function<void()> on_end = {}) const {
        platform::PortalOptions o;
        o.bus.address = address_;
        o.bus.response_timeout = std::chrono::seconds(10);
        o.bus.call_timeout = std::chrono::seconds(10);
        o.on_thread_end = std::move(on_end);
        return o;
    }

    // Starts the mock (owning the portal's name) and waits for it.
    bool start() { return start_with({}); }
    // The same with options for the mock (see the script) and extra NAME=value environment
    // entries; `script` names another mock of tests/peers/ that speaks the same journal.
    bool start_with(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    const std::string& script_name = "mock_portal.py") {
        const char* source = std::getenv("TD_SOURCE_DIR");
        const std::string script = std::string(source ? source : ".") + "/tests/peers/" + script_name;
        std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=" + address_};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back("/usr/bin/python3");
        argv.push_back(script);
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = ChildProcess::start(argv);
        if (!child) return false;
        mock_.emplace(std::move(*child));
        const auto line = mock_->read_line();
        if (!line || line->find("\"ready\": true") == std::string::npos) {
            ADD_FAILURE() << script_name << " did not come up: " << line.value_or("(nothing)");
            mock_.reset();
            return false;
        }
        return true;
    }

    // Runs one control command and waits for its acknowledgement. Acknowledgements are kept
    // apart from the journal, so the calls they overtake are still there for wait_for.
    void control(const std::string& command) {
        ASSERT_TRUE(mock_) << "no mock";
        ASSERT_TRUE(mock_->write_line(command));
        const int n = ++sent_;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (acks_.size() < static_cast<std::size_t>(n)) {
            ASSERT_TRUE(read_one(end)) << "no ack for " << command;
        }
        const auto& ack = acks_[static_cast<std::size_t>(n - 1)];
        ASSERT_FALSE(ack.contains("error")) << ack["error"] << " in " << command;
    }
    void eis(const Json& steps) { control(Json{{"op", "eis"}, {"send", steps}}.dump()); }

    // The first journal line from the read position on that matches; it and the lines before
    // it are consumed. None after `timeout`.
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (pos_ < journal_.size()) {
                const auto& j = journal_[pos_++];
                if (match(j)) return j;
            }
            if (!read_one(end)) return std::nullopt;
        }
    }
    std::optional<Json> wait_call(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for([&](const Json& j) { return j.contains("call") && j["call"] == name; }, timeout);
    }
    std::optional<Json> wait_eis(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for([&](const Json& j) { return j.contains("eis") && j["eis"] == what; }, timeout);
    }

    // Reads what comes within `quiet`, then: every D-Bus call from the read position on.
    std::vector<std::string> calls_within(std::chrono::milliseconds quiet) {
        std::vector<std::string> out;
        while (auto j = wait_for([](const Json& x) { return x.contains("call"); }, quiet)) out.push_back((*j)["call"]);
        return out;
    }

    void stop_mock() { mock_.reset(); }

private:
    // Reads one line of the mock into the journal or the acknowledgements; false at `end`.
    bool read_one(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !mock_) return false;
        auto line = mock_->read_line(left);
        if (!line) return false;
        auto j = Json::parse(*line, nullptr, false);
        (j.is_object() && j.contains("ack") ? acks_ : journal_).push_back(std::move(j));
        return true;
    }

    std::optional<ChildProcess> daemon_;
    std::optional<ChildProcess> mock_;
    std::string address_;
    std::vector<Json> journal_;
    std::vector<Json> acks_;
    std::size_t pos_ = 0;
    int sent_ = 0;
};

// Every CaptureEvent a sink received, from any thread. The sinks share the log's state, so
// a portal thread that outlives the log still has somewhere to write.
class CaptureLog {
public:
    platform::CaptureSink sink() {
        return platform::CaptureSink::calling([s = state_](platform::CaptureEvent e) {
            std::lock_guard lock(s->mutex);
            s->events.push_back(std::move(e));
            s->cv.notify_all();
        });
    }
    // Waits until at least `n` events arrived; all of them.
    std::vector<platform::CaptureEvent> wait(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, timeout, [&] { return state_->events.size() >= n; });
        return state_->events;
    }
    std::vector<platform::CaptureEvent> events() {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->events.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<platform::CaptureEvent> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tandemdesk::testing
