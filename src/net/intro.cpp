#include "net/intro.hpp"

#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "net/device_name.hpp"
#include "runtime/clock.hpp"
#include "runtime/stay_hot.hpp"

// g++ 12 misreads asio's coroutine-frame allocator as a new/delete mismatch once the
// frame functions are inlined.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::net {

core::Packet build_intro(const IntroInfo& info, IntroKind kind, core::StreamRole role, core::DialIntent intent) {
    const std::string os(core::os_name(core::current_os()));
    if (kind == IntroKind::Hello) {
        return core::Hello{info.device_name, os, std::string(k_app_version), info.uuid, info.features, role, intent};
    }
    return core::Welcome{info.device_name, os, std::string(k_app_version), info.uuid, info.features, role};
}

std::expected<PeerIntro, NetError> check_intro(const core::Packet& packet, IntroKind expected,
                                               const PublicKey& peer_static) {
    const auto* hello = std::get_if<core::Hello>(&packet);
    const auto* welcome = std::get_if<core::Welcome>(&packet);
    if (!hello && !welcome) {
        return std::unexpected(NetError::noise(fmt::format("expected intro packet, got {}", core::debug_text(packet))));
    }
    if ((expected == IntroKind::Hello) != (hello != nullptr)) {
        return std::unexpected(NetError::noise("intro packet mismatch"));
    }

    PeerIntro intro;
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
    if (!first) co_return std::unexpected(NetError::timeout("intro exchange"));
    if (!*first) co_return std::unexpected(NetError::closed());
    co_return check_intro(**first, expected, session.peer_static);
}

}  // namespace tandemdesk::net
