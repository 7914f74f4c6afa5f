// Drives the mDNS daemon for the namespace tests: registers a service and/or browses a
// type, printing one JSON object per line, until standard input closes or the time is up.
//
//   mdns_tool [--type T --instance X --host H --port N [--txt k=v]...] [--browse T] [--seconds S]

#include "net/mdns/daemon.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace mdns = tandemdesk::net::mdns;

namespace {

void emit(const nlohmann::json& j) {
    std::cout << j.dump() << std::endl;  // flushed: the test reads line by line
}

// Every alternative of ServiceEvent needs an overload in Visit, because std::visit does not
// compile when one is missing. A new event type therefore has to be given its JSON form here.
nlohmann::json to_json(const mdns::ServiceEvent& ev) {
    struct Visit {
        nlohmann::json operator()(const mdns::SearchStarted& e) const { return {{"event", "started"}, {"type", e.type}}; }
        nlohmann::json operator()(const mdns::ServiceFound& e) const {
            return {{"event", "found"}, {"type", e.type}, {"fullname", e.fullname}};
        }
        nlohmann::json operator()(const mdns::ServiceResolved& e) const {
            const auto& s = e.service;
            // Starting from array() makes a service without TXT entries print [] instead of null.
            // Each entry becomes a two-element array, so a=1 prints as ["a","1"]; order and
            // repeated keys survive, which a JSON object would not keep.
            nlohmann::json txt = nlohmann::json::array();
            for (const auto& [k, v] : s.txt) txt.push_back({k, v});
            nlohmann::json addrs = nlohmann::json::array();
            for (const auto& a : s.addresses) addrs.push_back(a.to_string());
            return {{"event", "resolved"}, {"type", s.type}, {"instance", s.instance}, {"fullname", s.fullname},
                    {"host", s.host},      {"port", s.port}, {"txt", txt},           {"addresses", addrs}};
        }
        nlohmann::json operator()(const mdns::ServiceRemoved& e) const {
            return {{"event", "removed"}, {"type", e.type}, {"fullname", e.fullname}};
        }
        nlohmann::json operator()(const mdns::SearchStopped& e) const { return {{"event", "stopped"}, {"type", e.type}}; }
    };
    return std::visit(Visit{}, ev);
}

// The text goes to standard error so that standard output carries nothing but JSON lines. Status
// 64 keeps bad arguments apart from the 2 returned when the daemon reports a failure.
int usage() {
    std::cerr << "usage: mdns_tool [--type T --instance X --host H --port N [--txt k=v]...] [--browse T] [--seconds S]\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    mdns::ServiceInfo info;
    bool do_register = false;
    std::string browse_type;
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Every option takes a value, so an option at the end of the line is refused before its
        // name is even looked at.
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--type") {
            info.type = value;
        } else if (arg == "--instance") {
            info.instance = value;
            // Only --instance switches registration on; --type, --host and --port merely fill in
            // the record.
            do_register = true;
        } else if (arg == "--host") {
            info.host = value;
        } else if (arg == "--port") {
            info.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (arg == "--txt") {
            // The split is at the first '=', so path=/a=b gives the key path and the value /a=b.
            // "k=" gives an empty value, while text without '=' is refused.
            auto eq = value.find('=');
            if (eq == std::string::npos) return usage();
            info.txt.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (arg == "--browse") {
            browse_type = value;
        } else if (arg == "--seconds") {
            seconds = std::stod(value);
        } else {
            return usage();
        }
    }
    if (!do_register && browse_type.empty()) return usage();

    auto daemon = mdns::Daemon::create();
    if (!daemon) {
        emit({{"event", "error"}, {"step", "create"}, {"error", daemon.error()}});
        return 2;
    }
    if (do_register) {
        const std::string fullname = info.fullname();
        if (auto r = (*daemon)->register_service(info); !r) {
            emit({{"event", "error"}, {"step", "register"}, {"error", r.error()}});
            return 2;
        }
        emit({{"event", "registered"}, {"fullname", fullname}});
    }
    // Without --browse this receiver stays empty, and the tests of it below then skip receiving.
    tandemdesk::rt::Receiver<mdns::ServiceEvent> events;
    if (!browse_type.empty()) {
        auto rx = (*daemon)->browse(browse_type);
        if (!rx) {
            emit({{"event", "error"}, {"step", "browse"}, {"error", rx.error()}});
            return 2;
        }
        events = std::move(*rx);
    }

    std::atomic<bool> input_closed{false};
    // The input is read only to notice its end: read returns 0 at end of file and -1 on error, and
    // both end the loop. The thread is detached because it may still be blocked in read when the
    // time runs out, and joining it would hold up the exit.
    std::thread([&input_closed] {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        input_closed = true;
    }).detach();

    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Both branches wait at most 100 ms at a time, so closed input or the deadline is noticed soon
    // even when no events arrive.
    while (!input_closed && std::chrono::steady_clock::now() < until) {
        if (events) {
            auto ev = events.blocking_recv_for(std::chrono::milliseconds(100));
            if (ev) emit(to_json(*ev));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    (*daemon)->shutdown();
    // Events still queued at shutdown, and those it causes, are printed before the final line. The
    // loop ends when blocking_recv returns nothing.
    if (events) {
        while (auto ev = events.blocking_recv()) emit(to_json(*ev));
    }
    daemon->reset();  // joins the thread once the goodbyes are out
    emit({{"event", "shutdown"}});
    return 0;
}
