#pragma once

// What the portal conversations over sd-bus share (InputCapture here, ScreenCast in the video
// library): error texts, typed results, handle tokens, calls answered by a Request whose
// Response carries the results, and calls answered by a descriptor. Internal: includes the
// sd-bus headers.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

namespace tandemdesk::platform::portal {

inline constexpr const char* k_portal_service = "org.freedesktop.portal.Desktop";
inline constexpr const char* k_portal_path = "/org/freedesktop/portal/desktop";

using Options = std::map<std::string, sdbus::Variant>;

std::string error_text(const sdbus::Error& e);

template <typename F>
auto guarded(F f) -> std::expected<typename std::invoke_result_t<F>::value_type, std::string> {
    try {
        return f();
    } catch (const sdbus::Error& e) {
        return std::unexpected(error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A value of the results, of exactly type T; none when absent, an error when of another type.
template <typename T>
std::expected<std::optional<T>, std::string> result_of(const Options& results, const std::string& key) {
    const auto it = results.find(key);
    if (it == results.end()) return std::optional<T>();
    if (!it->second.containsValueOfType<T>()) {
        return std::unexpected(fmt::format("`{}` of type {}, not {}", key, it->second.peekValueType(),
                                           sdbus::signature_of<T>::str()));
    }
    return std::optional<T>(it->second.get<T>());
}

// "tandemdesk_" and eight random hex digits: handle tokens of one connection start with it.
std::string random_prefix();

// Handle tokens: the prefix and a count, so no two calls of a connection share a request path.
struct Tokens {
    std::string prefix;
    std::uint64_t count = 0;
    std::string next() { return fmt::format("{}_{}", prefix, ++count); }
};

// Why a request gave no results; each conversation words these its own way.
struct RequestFailure {
    enum Kind {
        Call,       // the call or the bus failed: `text` says how
        Malformed,  // the Response did not decode: `text` says why
        Refused,    // the Response's code was not success: "<method> was cancelled" / "... failed (response N)"
        TimedOut,   // no Response within `answer_within`
        Stopped,    // `stop` said so
    } kind;
    std::string text;
    std::uint32_t code = 0;  // Refused: the Response's code
};

struct RequestCall {
    sdbus::IConnection& connection;
    sdbus::IProxy& proxy;
    const char* interface;
    std::string method;
    std::string token;  // the handle_token the arguments carry
    std::uint64_t call_timeout_us;
    std::chrono::milliseconds answer_within;
    std::function<void(sdbus::MethodCall&)> args;
    // None: the wait runs to its bound. Else asked before the call and between waits, which
    // then last at most `slice`.
    std::function<bool()> stop = {};
    std::chrono::milliseconds slice = std::chrono::milliseconds::max();
};

// Calls the method and drives the connection until the Response comes from whoever answered
// the call; `portal_name` is set to that unique name.
std::expected<Options, RequestFailure> request(const RequestCall& call, std::string& portal_name);

// Calls a session's method that answers with a descriptor (ConnectToEIS, OpenPipeWireRemote);
// the descriptor is the caller's.
std::expected<int, std::string> descriptor_call(sdbus::IProxy& proxy, const char* interface, const std::string& method,
                                                const std::string& session, std::uint64_t call_timeout_us);

}  // namespace tandemdesk::platform::portal
