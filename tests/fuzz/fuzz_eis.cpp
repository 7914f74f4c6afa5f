// What an EIS server sends is untrusted: the reader must never crash, never hold more
// than one message and one read, stay ended once it reports an error, and close every
// descriptor it was handed.
//
// Input: byte 0 picks the read size (1..64) and whether a valid handshake comes first;
// byte 1 says after which reads a descriptor arrives; the rest is the stream.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/portal/eis.hpp"

namespace {

std::vector<std::uint8_t> handshake_prefix() {
    std::vector<std::uint8_t> out;
    const auto put = [&](std::uint64_t id, std::uint32_t opcode, std::vector<std::uint32_t> words) {
        const auto len = static_cast<std::uint32_t>(16 + 4 * words.size());
        const auto at = out.size();
        out.resize(at + len);
        std::memcpy(out.data() + at, &id, 8);
        std::memcpy(out.data() + at + 8, &len, 4);
        std::memcpy(out.data() + at + 12, &opcode, 4);
        std::memcpy(out.data() + at + 16, words.data(), 4 * words.size());
    };
    put(0, 0, {1});
    // connection(serial 1, id 0xff00000000000001, version 1)
    put(0, 2, {1, 1, 0xff000000u, 1});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandemdesk::platform;
    if (size < 2) return 0;
    const std::size_t chunk = 1 + (data[0] & 63);
    const bool prefixed = (data[0] & 64) != 0;
    const std::uint8_t fd_mask = data[1];
    std::vector<std::uint8_t> stream = prefixed ? handshake_prefix() : std::vector<std::uint8_t>{};
    stream.insert(stream.end(), data + 2, data + size);

    eis::Protocol p("tandemdesk");
    std::vector<int> handed;
    std::optional<std::string> error;
    std::size_t reads = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk, ++reads) {
        if ((fd_mask >> (reads % 8)) & 1) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                handed.push_back(fd);
                p.push_fd(fd);
            }
        }
        const auto n = std::min(chunk, stream.size() - at);
        p.feed(std::span<const std::uint8_t>(stream.data() + at, n));
        auto r = p.drain();
        if (error) {
            if (r || r.error() != *error) std::abort();
            continue;
        }
        if (!r) {
            error = r.error();
            continue;
        }
        if (p.buffered() > eis::k_max_message) std::abort();
        if (p.connected()) {
            for (const auto& e : *r) {
                if (const auto* seat = std::get_if<eis::event::SeatAdded>(&e)) (void)p.bind(seat->seat, 0xff);
            }
        }
    }
    // Descriptors still waiting for a message are the reader's until it is gone.
    { auto gone = std::move(p); }
    for (const int fd : handed) {
        if (::fcntl(fd, F_GETFD) != -1) std::abort();
    }
    return 0;
}
