#pragma once

// The state of one running web bridge, shared by its accept loop, its connection tasks,
// its sweeper and its listing builds. One mutex guards every table; it is never held
// across a wait.

#include <atomic>
#include <chrono>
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
    std::string name;   // the entry's own bytes
    std::string shown;  // as the listing shows it (valid UTF-8), which a download link carries
    std::uint64_t size = 0;
};

// How long a built listing answers "/api/list" before the next request walks the folder
// again: the time within which a file put into the folder from elsewhere shows. A file
// the bridge lands itself shows at once (BridgeShared::folder_changed).
inline constexpr std::chrono::seconds k_listing_fresh{1};

// One walk of the folder, made into the answer: the body and the numbering it stands
// for. Never changed once built; shared by every answer that sends it.
struct Listing {
    std::string body;               // {"files":[{"i":0,"name":…,"size":…},…]}
    std::vector<ListedFile> files;  // files[i] is the one the body numbers i
    std::uint64_t sequence = 0;     // builds in the order they began
    std::uint64_t generation = 0;   // BridgeShared::folder_generation when the walk was asked for
    rt::Clock::time_point walked;   // when the walk was asked for; it began no earlier
};

// A listing being built on the blocking pool. Requests that may be answered with a walk
// asked for when this one was wait for it instead of walking the folder themselves.
struct ListingBuild {
    std::uint64_t sequence = 0;
    std::uint64_t generation = 0;
    rt::Clock::time_point walked;
    rt::TaskHandle task;                    // set once, under mutex, when it is spawned
    std::shared_ptr<const Listing> result;  // guarded by mutex; set before the task ends, none when it failed
};

// A single-request upload while its body arrives.
struct RunningUpload {
    std::string name;
    std::uint64_t connection = 0;
    std::uint64_t owed = 0;  // bytes still to come
};

struct BridgeShared : std::enable_shared_from_this<BridgeShared> {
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
    // The latest listing built: what "/api/list" answers while it is fresh, and what a
    // download's number and name are checked against. None before the first.
    std::shared_ptr<const Listing> listing;
    std::shared_ptr<ListingBuild> listing_build;  // the build under way, if any
    std::uint64_t listing_builds = 0;             // builds begun
    std::uint64_t folder_generation = 0;          // files the bridge landed
    std::unordered_map<std::string, std::size_t> per_address;
    std::map<std::uint64_t, rt::TaskHandle> connections;
    std::uint64_t next_connection = 0;
    std::size_t busy = 0;
    bool stopping = false;

    // Bytes that running and registered uploads still have to write. Caller holds mutex.
    std::uint64_t owed_locked() const;

    // The bridge landed a file: the next listing walks the folder again. Takes the mutex.
    void folder_changed();

    void send(BridgeEvent event) const;
};

}  // namespace tandemdesk::net::bridge
