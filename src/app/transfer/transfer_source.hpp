#pragma once

// What an outgoing transfer sends: bytes of one kind (a long clipboard text, an image),
// the files of a clipboard copy that a peer pulled, or the selection of a drag, walked
// when the transfer starts.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core/packet.hpp"

namespace tandemdesk::app {

struct TransferSource {
    // One copy goes to every peer: the transfers to N peers share this buffer, which
    // nothing writes once it is made.
    struct Bytes {
        using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;
        Buffer data;
        core::TransferKind kind;  // Text or ImagePng
        std::uint64_t hash = 0;

        Bytes(Buffer shared, core::TransferKind k, std::uint64_t h)
            : data(shared ? std::move(shared) : std::make_shared<const std::vector<std::uint8_t>>()),
              kind(std::move(k)), hash(h) {}
        Bytes(std::vector<std::uint8_t> bytes, core::TransferKind k, std::uint64_t h)
            : Bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), std::move(k), h) {}

        std::size_t size() const { return data->size(); }
        friend bool operator==(const Bytes& a, const Bytes& b) {
            return *a.data == *b.data && a.kind == b.kind && a.hash == b.hash;
        }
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
