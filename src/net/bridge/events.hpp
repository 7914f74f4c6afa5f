#pragma once

// What a running web bridge tells its owner, and the readings it is given. The bridge
// never waits for its owner: events go out on an unbounded channel, and a send to an
// owner that has gone is dropped.
//
//   auto channel = rt::make_unbounded_channel<net::bridge::BridgeEvent>();
//   while (auto ev = co_await channel.receiver.recv()) std::visit(..., *ev);
//
// Every upload event carries the upload's id (a random UUID, also for single-request
// uploads), so two phones sending files of the same name never share a row.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "runtime/channel.hpp"

namespace tandemdesk::net::bridge {

namespace ev {

struct UploadStarted {
    std::string id;
    std::string name;  // the cleaned name the phone sent
    std::uint64_t size = 0;
    friend bool operator==(const UploadStarted&, const UploadStarted&) = default;
};

// At most every 250 ms per upload while bytes arrive.
struct UploadProgress {
    std::string id;
    std::string name;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

struct FileReceived {
    std::string id;
    std::string name;
    std::filesystem::path path;  // where it landed
    std::uint64_t size = 0;
    friend bool operator==(const FileReceived&, const FileReceived&) = default;
};

// Failed, cancelled (in the browser or by the owner) or abandoned.
struct UploadFailed {
    std::string id;
    std::string name;
    std::string reason;
    friend bool operator==(const UploadFailed&, const UploadFailed&) = default;
};

struct TextReceived {
    std::string text;
    friend bool operator==(const TextReceived&, const TextReceived&) = default;
};

// An address tripped its PIN lockout (once per lockout).
struct PinLockout {
    std::string peer_ip;
    friend bool operator==(const PinLockout&, const PinLockout&) = default;
};

}  // namespace ev

// Append only: the owner visits these in this order.
using BridgeEvent =
    std::variant<ev::UploadStarted, ev::UploadProgress, ev::FileReceived, ev::UploadFailed, ev::TextReceived,
                 ev::PinLockout>;

using BridgeEventSender = rt::Sender<BridgeEvent>;

// Total, free and usable bytes of the received-files folder's file system; all 0 when
// there is no reading (then uploads are not checked against it).
struct SpaceReading {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t usable = 0;  // free less the 1 GiB kept free
    friend bool operator==(const SpaceReading&, const SpaceReading&) = default;
};

inline constexpr std::uint64_t k_space_reserve = 1'073'741'824;

// statvfs of `folder`, or of its nearest existing ancestor; zeros when that fails or
// overflows. Blocking: call it on the blocking pool.
SpaceReading measure_space(const std::filesystem::path& folder);

}  // namespace tandemdesk::net::bridge
