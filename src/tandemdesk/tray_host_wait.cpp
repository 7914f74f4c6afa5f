// The wait for a tray host before a hidden start, over plain sd-bus, every 250 ms up to 15 s.
#include "tray_host_wait.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>

#include <systemd/sd-bus.h>

#include "runtime/log.hpp"

namespace tandemdesk::ui {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::tray";
constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* k_bus_daemon = "org.freedesktop.DBus";
constexpr const char* k_bus_daemon_path = "/org/freedesktop/DBus";
constexpr std::chrono::milliseconds k_question_timeout{1000};

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

// Plain sd-bus: the C++ wrapper leaks its half-made bus when a given address cannot be reached.
Bus connect_bus(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (sd_bus_open_user(&raw) < 0) return nullptr;
        return Bus(raw);
    }
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus bus(raw);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) {
        return nullptr;
    }
    return bus;
}

// Whether the watcher's name has an owner; none when the question failed.
std::optional<bool> name_has_owner(sd_bus* bus, std::chrono::milliseconds timeout) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, k_bus_daemon, k_bus_daemon_path, k_bus_daemon, "NameHasOwner") < 0) {
        return std::nullopt;
    }
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};
    int owned = 0;
    const bool ok = sd_bus_message_append(call, "s", k_watcher_name) >= 0 &&
                    sd_bus_call(bus, call, static_cast<std::uint64_t>(timeout.count()) * 1000, &error, &reply) >= 0 &&
                    sd_bus_message_read(reply, "b", &owned) >= 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    if (!ok) return std::nullopt;
    return owned != 0;
}

}  // namespace

bool wait_for_owner(const std::function<std::optional<bool>()>& ask, const TrayHostWaitTiming& timing,
                    const WaitClock& clock) {
    const auto deadline = clock.now() + timing.limit;
    for (;;) {
        if (ask().value_or(false)) return true;
        if (clock.now() >= deadline) break;
        clock.sleep(timing.interval);
    }
    rt::log::info(k_target, "no system-tray host appeared — keeping the window visible");
    return false;
}

bool wait_for_tray_host() { return wait_for_tray_host(TrayHostWaitTiming{}); }

bool wait_for_tray_host(const TrayHostWaitTiming& timing, const std::string& bus_address) {
    auto bus = connect_bus(bus_address);
    if (!bus) return false;
    // A bus daemon that does not answer soon counts as "not yet", like any failed question.
    const auto question_timeout = std::max(timing.interval, k_question_timeout);
    const auto ask = [&] { return name_has_owner(bus.get(), question_timeout); };
    const WaitClock clock{[] { return std::chrono::steady_clock::now(); },
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
    return wait_for_owner(ask, timing, clock);
}

}  // namespace tandemdesk::ui
