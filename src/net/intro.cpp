// Hello and Welcome: building them, and checking the claimed UUID against the proved key.
#include "net/intro.hpp"

#include <optional>
#include <system_error>
#include <type_traits>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "net/device_name.hpp"
#include "net/transport.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/stay_hot.hpp"

namespace tandemdesk::net {

// Both kinds carry the stream role, but `intent` is dropped for a Welcome; the receiving side then
// keeps the default, Manual.
core::Packet build_intro(const IntroInfo& info, IntroKind kind, core::StreamRole role, core::DialIntent intent) {
    const std::string os(core::os_name(core::current_os()));
    if (kind == IntroKind::Hello) {
        return core::Hello{info.device_name, os, std::string(k_app_version), info.uuid, info.features, role, intent};
    }
    return core::Welcome{info.device_name, os, std::string(k_app_version), info.uuid, info.features, role};
}

// `expected` is the kind the peer should have sent, not the kind this side sends. The tests run
// from packet type to kind to UUID, and an intro is returned only when all of them pass.
std::expected<PeerIntro, NetError> check_intro(const core::Packet& packet, IntroKind expected,
                                               const PublicKey& peer_static) {
    const auto* hello = std::get_if<core::Hello>(&packet);
    const auto* welcome = std::get_if<core::Welcome>(&packet);
    if (!hello && !welcome) {
        return std::unexpected(NetError::noise(fmt::format("expected intro packet, got {}", core::debug_text(packet))));
    }
    // Exactly one of the two pointers is set by now, so a single comparison covers both mix-ups.
    // Expecting Welcome and getting Hello compares false with true and is refused.
    if ((expected == IntroKind::Hello) != (hello != nullptr)) {
        return std::unexpected(NetError::noise("intro packet mismatch"));
    }

    PeerIntro intro;
    // Generic because Hello and Welcome are separate types that share these field names. The
    // display name is cleaned here, so later users of PeerIntro do not see it as the peer sent it.
    auto fill = [&](const auto& p) {
        intro.name = clean_device_name(p.device_name);
        intro.app_version = p.version;
        intro.features = p.features;
        intro.uuid = p.uuid;
        intro.role = p.role;
        intro.os = core::os_from_str(p.os);
    };
    if (hello) {
        fill(*hello);
        intro.intent = hello->intent;
    } else {
        fill(*welcome);
    }
    // The UUID in the packet is only a claim, so it is recomputed from the handshake's static key.
    // This ties the UUID to the key; the name, version, features and OS remain the peer's own
    // word.
    if (device_uuid_from_key(peer_static) != intro.uuid) {
        return std::unexpected(NetError::noise("peer's claimed UUID does not match its key"));
    }
    return intro;
}

asio::awaitable<std::expected<PeerIntro, NetError>> intro_exchange(SessionHandle& session, IntroKind expected,
                                                                   std::chrono::steady_clock::duration timeout) {
    // Hello and Welcome follow the handshake at once; see run_handshake.
    rt::stay_hot_for(std::chrono::milliseconds(2));
    auto first = co_await rt::with_timeout(timeout, session.inbound.recv());
    // The result has two layers: the outer one is empty when time ran out, the inner one when the
    // queue closed. The outer must be tested first, before it is dereferenced.
    if (!first) co_return std::unexpected(NetError::timeout("intro exchange"));
    if (!*first) co_return std::unexpected(NetError::closed());
    co_return check_intro(**first, expected, session.peer_static);
}

asio::awaitable<std::expected<void, NetError>> send_intro(asio::ip::tcp::socket& socket, TransportState& transport,
                                                          const core::Packet& intro) {
    std::vector<std::uint8_t> encoded;
    // Encoding comes before sealing, so a packet that cannot be encoded fails before the transport
    // is touched. Noise numbers its messages implicitly, so sealed frames must reach the peer in
    // the order they were sealed.
    if (auto done = core::encode_packet(intro, encoded); !done) co_return std::unexpected(NetError::core(done.error()));
    std::vector<std::uint8_t> sealed;
    if (auto done = noise_encrypt(transport, encoded, sealed); !done) co_return std::unexpected(done.error());
    if (!co_await write_frame(socket, sealed)) co_return std::unexpected(NetError::closed());
    co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<PeerIntro, NetError>> receive_intro(asio::ip::tcp::socket& socket, NoiseSession& noise,
                                                                  IntroKind expected,
                                                                  std::chrono::steady_clock::duration timeout) {
    constexpr std::string_view k_session_target = "tandemdesk_net::session";
    // The intro follows the handshake at once; see run_handshake.
    rt::stay_hot_for(std::chrono::milliseconds(2));
    // Declared outside the block so that the frame outlives the deadline, which covers the read
    // alone and not the decryption and checks below.
    std::expected<std::vector<std::uint8_t>, NetError> frame;
    {
        SocketDeadline deadline(socket, co_await asio::this_coro::executor, timeout);
        frame = co_await read_frame(socket, k_max_session_frame);
        // Tested before `frame` is looked at, because a read cut off by the deadline would
        // otherwise be reported as Closed. Once the deadline has fired the outcome is Timeout,
        // even if a frame came in.
        if (deadline.fired()) co_return std::unexpected(NetError::timeout("intro exchange"));
    }
    if (!frame) {
        // An abort of the task stays an abort, not a closed stream.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            // Thrown rather than returned, so that callers who handle a NetError do not mistake
            // their own cancellation for the peer hanging up.
            throw std::system_error(asio::error::operation_aborted);
        }
        co_return std::unexpected(NetError::closed());
    }
    auto& bytes = *frame;
    // The plaintext overwrites the ciphertext in `bytes`, and the result is its length.
    auto opened = noise_decrypt_in_place(noise.transport, bytes);
    if (!opened) {
        rt::log::warn(k_session_target, fmt::format("decryption failed, killing session: {}", opened.error().text()));
        co_return std::unexpected(NetError::closed());
    }
    // Only the first `*opened` bytes are plaintext. The buffer keeps the size of the sealed frame,
    // which is longer by the authentication tag, so decoding all of it would take in bytes that
    // are not part of the packet.
    auto packet = core::decode_packet(std::span(bytes).first(*opened));
    if (!packet) {
        rt::log::warn(k_session_target, fmt::format("packet decode failed, killing session: {}", packet.error().text()));
        co_return std::unexpected(NetError::closed());
    }
    // `remote_static` is the key from this session's handshake, so the claimed UUID is held
    // against the peer on this very connection.
    co_return check_intro(*packet, expected, noise.remote_static);
}

}  // namespace tandemdesk::net
