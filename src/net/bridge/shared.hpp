#pragma once

// The state of one running web bridge, shared by its accept loop, its connection tasks
// and its sweeper. One mutex guards every table; it is never held across a wait.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/bridge/events.hpp"
#include "net/bridge/pin.hpp"
#include "net/bridge/server.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::rt {
class Runtime;
}

namespace tandemdesk::net::bridge {

inline constexpr std::string_view k_log_target = "tandemdesk_net::bridge";
inline constexpr std::string_view k_server_log_target = "tandemdesk_net::bridge::server";
inline constexpr std::string_view k_staging_name = ".webtmp";

struct ChunkedUpload {
    std::string name;
    std::string staged;  // the staged file's name inside the staging folder (the id)
    std::uint64_t size = 0;
    std::uint64_t written = 0;
    bool in_flight = false;
    rt::Clock::time_point last_activity;
};

struct LandedUpload {
    std::string id;
    std::string name;  // the final name
    std::uint64_t size = 0;
};

struct ListedFile {
    std::string name;
    std::uint64_t size = 0;
};

// A single-request upload while its body arrives.
struct RunningUpload {
    std::string name;
    std::uint64_t connection = 0;
    std::uint64_t owed = 0;  // bytes still to come
};

struct BridgeShared {
    BridgeShared(rt::Runtime& runtime, BridgeOptions options, std::string pin);

    rt::Runtime& runtime;
    const BridgeOptions options;
    std::string address_text;  // "192.168.1.20:41418"; a request's Host must be exactly this
    std::string origin_text;   // "http://" + address_text
    std::string url;
    std::uint16_t port = 0;
    PinGuard pins;
    const std::string page;
    asio::any_io_executor connection_executor;
    rt::TaskHandle accept_task;
    rt::TaskHandle sweep_task;

    std::mutex mutex;
    // guarded by mutex:
    std::map<std::string, ChunkedUpload> uploads;
    std::deque<LandedUpload> landed;  // newest last, at most 32
    std::map<std::string, RunningUpload> running;
    std::vector<ListedFile> listing;
    std::unordered_map<std::string, std::size_t> per_address;
    std::map<std::uint64_t, rt::TaskHandle> connections;
    std::uint64_t next_connection = 0;
    std::size_t busy = 0;
    bool stopping = false;

    // Bytes that running and registered uploads still have to write. Caller holds mutex.
    std::uint64_t owed_locked() const;

    void send(BridgeEvent event) const;
};

}  // namespace tandemdesk::net::bridge
