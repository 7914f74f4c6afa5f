// The InputCapture portal over sd-bus: calls, their Request responses and the session's signals.
#include "platform/portal/portal_bus.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include "platform/portal/portal_request.hpp"

namespace tandemdesk::platform::portal {

namespace {

// Sends portal calls over one sd-bus connection and turns the answers into typed values or error
// texts. Calls that make a Request draw a token, put it in their options and wait in
// Impl::request(); Enable, Disable and Release go through plain(), and ConnectToEIS through
// descriptor_call(). Signals take a separate path: process() dispatches the bus, on_signal()
// filters and queues, and take_signal() hands them out in arrival order. The filter compares with
// the recorded portal name and session, so a session is created first, then subscribed.
constexpr const char* k_interface = "org.freedesktop.portal.InputCapture";
// The type counts as well as the value: sdbus::Variant derives the D-Bus signature from it, so
// this goes out as a uint32 of 3.
constexpr std::uint32_t k_capabilities = 1 | 2;  // keyboard | pointer

using ZoneTuple = sdbus::Struct<std::uint32_t, std::uint32_t, std::int32_t, std::int32_t>;
using Point = sdbus::Struct<double, double>;

}  // namespace

// Members are destroyed from the bottom up, so the match slots and the proxy go before the
// connection they were made on. Keep connection declared above them.
struct Bus::Impl {
    BusOptions options;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    Tokens tokens{random_prefix()};
    // The unique name that answered our calls: Responses and signals from anyone else are
    // not the portal's.
    std::string portal_name;
    // The session whose signals on_signal() lets through, set by create_session() and again by
    // subscribe().
    std::string session;
    std::vector<sdbus::Slot> signal_slots;
    std::deque<Signal> signals;

    std::string token() { return tokens.next(); }

    std::expected<void, std::string> pump() {
        return guarded([&]() -> std::expected<void, std::string> {
            // One call handles at most one message and returns false when none is left. Stopping
            // earlier could leave messages already read from the socket, which poll() on the
            // descriptor would not report.
            while (connection->processPendingRequest()) {
            }
            return {};
        });
    }

    // Calls a method that answers with a Request and waits for its Response's results.
    std::expected<Options, std::string> request(const std::string& method, const std::string& token,
                                                const std::function<void(sdbus::MethodCall&)>& args) {
        // portal_name goes along to be filled in, as no other code here assigns it; on_signal()
        // depends on it. The call timeout is converted to microseconds, so the default 10'000 ms
        // becomes 10'000'000, while the wait for the Response has its own, longer limit.
        auto results = portal::request(
            {.connection = *connection,
             .proxy = *proxy,
             .interface = k_interface,
             .method = method,
             .token = token,
             .call_timeout_us = static_cast<std::uint64_t>(
                 std::chrono::duration_cast<std::chrono::microseconds>(options.call_timeout).count()),
             .answer_within = options.response_timeout,
             .args = args},
            portal_name);
        if (results) return std::move(*results);
        const auto& failure = results.error();
        if (failure.kind == RequestFailure::Malformed) {
            return std::unexpected(fmt::format("{} response: {}", method, failure.text));
        }
        if (failure.kind == RequestFailure::TimedOut) return std::unexpected(fmt::format("{}: no response", method));
        return std::unexpected(failure.text);  // the bus's error, or "... was cancelled" / "... failed (response N)"
    }

    // A method without a Request (Enable, Disable, Release).
    std::expected<void, std::string> plain(const std::string& method, const std::function<void(sdbus::MethodCall&)>& args) {
        // createMethodCall() and callMethod() throw on failure, so both run inside guarded(). The
        // reply is dropped because these methods return no values: the absence of an error is the
        // whole answer.
        return guarded([&]() -> std::expected<void, std::string> {
            auto call = proxy->createMethodCall(k_interface, method);
            args(call);
            (void)proxy->callMethod(call, std::chrono::duration_cast<std::chrono::microseconds>(options.call_timeout).count());
            return {};
        });
    }

    void on_signal(sdbus::Message& m) {
        // The match rules in subscribe() name no sender, so a signal with the same interface and
        // path from another connection gets this far and is dropped here.
        if (m.getSender() != portal_name) return;
        sdbus::ObjectPath path;
        Options values;
        try {
            m >> path >> values;
        } catch (const sdbus::Error&) {
            return;  // not the portal's signature: not a signal of ours
        }
        // The signals are emitted on the portal's object and not on the session's, so the rule's
        // path cannot tell sessions apart. The session is the first argument of the body and is
        // compared here.
        if (std::string(path) != session) return;
        const auto member = m.getMemberName();
        if (member == "Deactivated") {
            signals.push_back(Deactivated{});
        } else if (member == "ZonesChanged") {
            signals.push_back(ZonesChanged{});
        } else if (member == "Activated") {
            Activated a;
            // result_of() answers in two layers: the outer one fails on a wrong type, the inner
            // one is empty when the key is missing. Copying *id therefore leaves activation_id
            // empty for a missing key.
            auto id = result_of<std::uint32_t>(values, "activation_id");
            auto barrier = result_of<std::uint32_t>(values, "barrier_id");
            auto cursor = result_of<Point>(values, "cursor_position");
            // A field of the wrong type is treated as absent.
            if (id) a.activation_id = *id;
            if (barrier) a.barrier_id = *barrier;
            // Both layers are tested because the point is unpacked here and not copied as an
            // optional.
            if (cursor && *cursor) a.cursor_position = PointerPos{std::get<0>(**cursor), std::get<1>(**cursor)};
            signals.push_back(a);
        }
    }
};

Bus::Bus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bus::~Bus() = default;

std::expected<std::unique_ptr<Bus>, std::string> Bus::open(const BusOptions& options) {
    return guarded([&]() -> std::expected<std::unique_ptr<Bus>, std::string> {
        auto impl = std::make_unique<Impl>();
        impl->options = options;
        impl->connection = options.address ? sdbus::createSessionBusConnectionWithAddress(*options.address)
                                           : sdbus::createSessionBusConnection();
        // The reference form: no event-loop thread, the owner polls.
        impl->proxy = sdbus::createProxy(*impl->connection, k_portal_service, k_portal_path);
        // The constructor is private, so std::make_unique could not reach it.
        return std::unique_ptr<Bus>(new Bus(std::move(impl)));
    });
}

std::expected<SessionInfo, std::string> Bus::create_session() {
    const auto token = impl_->token();
    // Two tokens, as two objects are named: the Request that carries the answer and the session
    // that outlives it.
    const auto session_token = impl_->token();
    // The token passed to request() has to be the one sent as handle_token, since the Response is
    // awaited on the path built from it.
    auto results = impl_->request("CreateSession", token, [&](sdbus::MethodCall& call) {
        Options o{{"handle_token", sdbus::Variant(token)},
                  {"session_handle_token", sdbus::Variant(session_token)},
                  {"capabilities", sdbus::Variant(k_capabilities)}};
        call << std::string() << o;
    });
    if (!results) return std::unexpected(results.error());
    SessionInfo info;
    // The handle is accepted as an object path or as a plain string. A wrong type or a missing key
    // in the first try falls through to the second, which then decides which error is returned.
    auto as_path = result_of<sdbus::ObjectPath>(*results, "session_handle");
    if (as_path && *as_path) {
        info.handle = std::string(**as_path);
    } else {
        auto as_string = result_of<std::string>(*results, "session_handle");
        if (!as_string) return std::unexpected("CreateSession: " + as_string.error());
        if (!*as_string) return std::unexpected(std::string("CreateSession: no session_handle"));
        info.handle = **as_string;
    }
    auto caps = result_of<std::uint32_t>(*results, "capabilities");
    if (!caps) return std::unexpected("CreateSession: " + caps.error());
    // A missing value counts as no capabilities, while one of the wrong type has already failed
    // above.
    info.capabilities = caps->value_or(0);
    impl_->session = info.handle;
    return info;
}

// The reply carries a file descriptor, so this cannot use plain(), which discards the reply.
std::expected<int, std::string> Bus::connect_to_eis(const std::string& session) {
    return descriptor_call(*impl_->proxy, k_interface, "ConnectToEIS", session,
                           std::chrono::duration_cast<std::chrono::microseconds>(impl_->options.call_timeout).count());
}

std::expected<void, std::string> Bus::disable(const std::string& session) {
    return impl_->plain("Disable", [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(session) << Options{}; });
}

std::expected<void, std::string> Bus::enable(const std::string& session) {
    return impl_->plain("Enable", [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(session) << Options{}; });
}

std::expected<void, std::string> Bus::release(const std::string& session, std::optional<std::uint32_t> activation_id,
                                              std::optional<PointerPos> cursor) {
    return impl_->plain("Release", [&](sdbus::MethodCall& call) {
        Options o;
        // An absent id or cursor is left out of the map. Sending zeros instead would name a real
        // position, the point (0, 0).
        if (activation_id) o.emplace("activation_id", sdbus::Variant(*activation_id));
        if (cursor) o.emplace("cursor_position", sdbus::Variant(Point(cursor->x, cursor->y)));
        call << sdbus::ObjectPath(session) << o;
    });
}

std::expected<Zones, std::string> Bus::get_zones(const std::string& session) {
    const auto token = impl_->token();
    auto results = impl_->request("GetZones", token, [&](sdbus::MethodCall& call) {
        call << sdbus::ObjectPath(session) << Options{{"handle_token", sdbus::Variant(token)}};
    });
    if (!results) return std::unexpected(results.error());
    auto zones = result_of<std::vector<ZoneTuple>>(*results, "zones");
    if (!zones) return std::unexpected("GetZones: " + zones.error());
    auto zone_set = result_of<std::uint32_t>(*results, "zone_set");
    if (!zone_set) return std::unexpected("GetZones: " + zone_set.error());
    // An empty zone list passes, a missing one does not. The zone_set is needed too, because
    // set_pointer_barriers() has to hand it back to say which layout the barriers were computed
    // for.
    if (!*zones || !*zone_set) return std::unexpected(std::string("GetZones: zones or zone_set missing"));
    Zones out;
    out.zone_set = **zone_set;
    // The tuple order is width, height, x, y, the same as the fields of Zone: (2560, 1440, 1920,
    // 0) is a 2560x1440 screen starting at x 1920.
    for (const auto& z : **zones) out.zones.push_back({std::get<0>(z), std::get<1>(z), std::get<2>(z), std::get<3>(z)});
    return out;
}

std::expected<std::vector<std::uint32_t>, std::string> Bus::set_pointer_barriers(const std::string& session,
                                                                                 const std::vector<Barrier>& barriers,
                                                                                 std::uint32_t zone_set) {
    const auto token = impl_->token();
    auto results = impl_->request("SetPointerBarriers", token, [&](sdbus::MethodCall& call) {
        // Barriers travel as one option map each, with the line's two end points in a single
        // struct of four int32.
        std::vector<Options> list;
        for (const auto& b : barriers) {
            list.push_back({{"barrier_id", sdbus::Variant(b.id)},
                            {"position", sdbus::Variant(sdbus::Struct<std::int32_t, std::int32_t, std::int32_t, std::int32_t>(
                                             b.x1, b.y1, b.x2, b.y2))}});
        }
        call << sdbus::ObjectPath(session) << Options{{"handle_token", sdbus::Variant(token)}} << list << zone_set;
    });
    if (!results) return std::unexpected(results.error());
    auto failed = result_of<std::vector<std::uint32_t>>(*results, "failed_barriers");
    if (!failed) return std::unexpected("SetPointerBarriers: " + failed.error());
    // Without the key no barrier was refused, so the result is an empty list and not an error.
    return failed->value_or(std::vector<std::uint32_t>{});
}

std::expected<void, std::string> Bus::subscribe(const std::string& session) {
    // Set before the matches exist, so that the filter is ready for the first signal they deliver.
    impl_->session = session;
    return guarded([&]() -> std::expected<void, std::string> {
        for (const char* member : {"Activated", "Deactivated", "ZonesChanged"}) {
            const auto rule = fmt::format("type='signal',interface='{}',member='{}',path='{}'", k_interface, member, k_portal_path);
            // The match lasts as long as its slot, hence the list. A second subscribe() on the
            // same Bus would add three more matches and queue every signal twice. Capturing this
            // is sound only while the slots are destroyed with the Impl, before the Bus is gone.
            impl_->signal_slots.push_back(impl_->connection->addMatch(rule, [this](sdbus::Message& m) { impl_->on_signal(m); }));
        }
        return {};
    });
}

// Does not read the bus: it returns just what dispatching has queued so far.
std::optional<Signal> Bus::take_signal() {
    if (impl_->signals.empty()) return std::nullopt;
    auto s = std::move(impl_->signals.front());
    impl_->signals.pop_front();
    return s;
}

int Bus::fd() const {
    try {
        return impl_->connection->getEventLoopPollData().fd;
    } catch (const sdbus::Error&) {
        // poll() skips entries with a negative descriptor, so the owner can pass this on
        // unchecked.
        return -1;
    }
}

short Bus::events() const {
    try {
        return impl_->connection->getEventLoopPollData().events;
    } catch (const sdbus::Error&) {
        return POLLIN;
    }
}

int Bus::timeout_ms() const {
    try {
        // The remaining time counts from now, so it has to be asked for again before each poll().
        return impl_->connection->getEventLoopPollData().getPollTimeout();
    } catch (const sdbus::Error&) {
        return -1;
    }
}

std::expected<void, std::string> Bus::process() { return impl_->pump(); }

}  // namespace tandemdesk::platform::portal
