#pragma once

// What an outgoing transfer sends: bytes of one kind (a long clipboard text, an image),
// the files of a clipboard copy that a peer pulled, or the selection of a drag, walked
// when the transfer starts.

#include <cstdint>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

#include "core/packet.hpp"

namespace tandemdesk::app {

struct TransferSource {
    struct Bytes {
        std::vector<std::uint8_t> data;
        core::TransferKind kind;  // Text or ImagePng
        std::uint64_t hash = 0;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    struct Files {
        std::uint64_t clip_seq = 0;
        std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;  // local path, size
        std::uint64_t total_bytes = 0;
        friend bool operator==(const Files&, const Files&) = default;
    };
    struct Selection {
        std::vector<std::filesystem::path> paths;
        friend bool operator==(const Selection&, const Selection&) = default;
    };

    std::variant<Bytes, Files, Selection> value;
    friend bool operator==(const TransferSource&, const TransferSource&) = default;
};

}  // namespace tandemdesk::app
