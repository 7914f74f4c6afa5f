// The InputCapture portal over sd-bus: calls, their Request responses and the session's signals.
#include "platform/portal/portal_bus.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

namespace tandemdesk::platform::portal {

namespace {

constexpr const char* k_service = "org.freedesktop.portal.Desktop";
constexpr const char* k_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_interface = "org.freedesktop.portal.InputCapture";
constexpr const char* k_request_interface = "org.freedesktop.portal.Request";
constexpr std::uint32_t k_capabilities = 1 | 2;  // keyboard | pointer

using Options = std::map<std::string, sdbus::Variant>;
using ZoneTuple = sdbus::Struct<std::uint32_t, std::uint32_t, std::int32_t, std::int32_t>;
using Point = sdbus::Struct<double, double>;

std::string error_text(const sdbus::Error& e) {
    if (e.getMessage().empty()) return e.getName();
    return fmt::format("{}: {}", e.getName(), e.getMessage());
}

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

std::string random_prefix() {
    std::random_device rd;
    return fmt::format("tandemdesk_{:08x}", rd());
}

struct Response {
    std::string sender;
    std::uint32_t code = 0;
    Options results;
    std::optional<std::string> malformed;
};

}  // namespace

struct Bus::Impl {
    BusOptions options;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::string token_prefix = random_prefix();
    std::uint64_t next_token = 0;
    // The unique name that answered our calls: Responses and signals from anyone else are
    // not the portal's.
    std::string portal_name;
    std::string session;
    std::vector<sdbus::Slot> signal_slots;
    std::deque<Signal> signals;

    std::string token() { return fmt::format("{}_{}", token_prefix, ++next_token); }

    std::string request_path(const std::string& token) const {
        std::string sender = connection->getUniqueName();
        if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
        std::replace(sender.begin(), sender.end(), '.', '_');
        return fmt::format("{}/request/{}/{}", k_path, sender, token);
    }

    sdbus::Slot watch_response(const std::string& path, std::shared_ptr<std::vector<Response>> into) {
        const auto rule = fmt::format("type='signal',interface='{}',member='Response',path='{}'", k_request_interface, path);
        return connection->addMatch(rule, [into](sdbus::Message& m) {
            Response r;
            r.sender = m.getSender();
            try {
                m >> r.code >> r.results;
            } catch (const sdbus::Error& e) {
                r.malformed = error_text(e);
            }
            into->push_back(std::move(r));
        });
    }

    std::expected<void, std::string> pump() {
        return guarded([&]() -> std::expected<void, std::string> {
            while (connection->processPendingRequest()) {
            }
            return {};
        });
    }

    // Calls a method that answers with a Request and waits for its Response's results.
    std::expected<Options, std::string> request(const std::string& method, const std::string& token,
                                                const std::function<void(sdbus::MethodCall&)>& args) {
        auto got = std::make_shared<std::vector<Response>>();
        auto answered = guarded([&]() -> std::expected<std::vector<sdbus::Slot>, std::string> {
            std::vector<sdbus::Slot> slots;
            const auto predicted = request_path(token);
            slots.push_back(watch_response(predicted, got));
            auto call = proxy->createMethodCall(k_interface, method);
            args(call);
            auto reply = proxy->callMethod(call, std::chrono::duration_cast<std::chrono::microseconds>(options.call_timeout).count());
            portal_name = reply.getSender();
            sdbus::ObjectPath handle;
            try {
                reply >> handle;
            } catch (const sdbus::Error&) {
                throw std::runtime_error(fmt::format("{} replied without a request handle", method));
            }
            // An older portal may pick its own path; watch that one too.
            if (std::string(handle) != predicted) slots.push_back(watch_response(handle, got));
            return slots;
        });
        if (!answered) return std::unexpected(answered.error());
        const auto deadline = std::chrono::steady_clock::now() + options.response_timeout;
        for (;;) {
            if (auto ok = pump(); !ok) return std::unexpected(ok.error());
            for (auto& r : *got) {
                if (r.sender != portal_name) continue;
                if (r.malformed) return std::unexpected(fmt::format("{} response: {}", method, *r.malformed));
                if (r.code == 1) return std::unexpected(fmt::format("{} was cancelled", method));
                if (r.code != 0) return std::unexpected(fmt::format("{} failed (response {})", method, r.code));
                return std::move(r.results);
            }
            got->clear();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(fmt::format("{}: no response", method));
            auto data = guarded([&]() -> std::expected<sdbus::IConnection::PollData, std::string> {
                return connection->getEventLoopPollData();
            });
            if (!data) return std::unexpected(data.error());
            int timeout = static_cast<int>(left.count());
            if (const int bus = data->getPollTimeout(); bus >= 0) timeout = std::min(timeout, bus);
            pollfd p{data->fd, data->events, 0};
            ::poll(&p, 1, timeout);
        }
    }

    // A method without a Request (Enable, Disable, Release).
    std::expected<void, std::string> plain(const std::string& method, const std::function<void(sdbus::MethodCall&)>& args) {
        return guarded([&]() -> std::expected<void, std::string> {
            auto call = proxy->createMethodCall(k_interface, method);
            args(call);
            (void)proxy->callMethod(call, std::chrono::duration_cast<std::chrono::microseconds>(options.call_timeout).count());
            return {};
        });
    }

    void on_signal(sdbus::Message& m) {
        if (m.getSender() != portal_name) return;
        sdbus::ObjectPath path;
        Options values;
        try {
            m >> path >> values;
        } catch (const sdbus::Error&) {
            return;  // not the portal's signature: not a signal of ours
        }
        if (std::string(path) != session) return;
        const auto member = m.getMemberName();
        if (member == "Deactivated") {
            signals.push_back(Deactivated{});
        } else if (member == "ZonesChanged") {
            signals.push_back(ZonesChanged{});
        } else if (member == "Activated") {
            Activated a;
            auto id = result_of<std::uint32_t>(values, "activation_id");
            auto barrier = result_of<std::uint32_t>(values, "barrier_id");
            auto cursor = result_of<Point>(values, "cursor_position");
            // A field of the wrong type is treated as absent.
            if (id) a.activation_id = *id;
            if (barrier) a.barrier_id = *barrier;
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
        impl->proxy = sdbus::createProxy(*impl->connection, k_service, k_path);
        return std::unique_ptr<Bus>(new Bus(std::move(impl)));
    });
}

std::expected<SessionInfo, std::string> Bus::create_session() {
    const auto token = impl_->token();
    const auto session_token = impl_->token();
    auto results = impl_->request("CreateSession", token, [&](sdbus::MethodCall& call) {
        Options o{{"handle_token", sdbus::Variant(token)},
                  {"session_handle_token", sdbus::Variant(session_token)},
                  {"capabilities", sdbus::Variant(k_capabilities)}};
        call << std::string() << o;
    });
    if (!results) return std::unexpected(results.error());
    SessionInfo info;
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
    info.capabilities = caps->value_or(0);
    impl_->session = info.handle;
    return info;
}

std::expected<int, std::string> Bus::connect_to_eis(const std::string& session) {
    return guarded([&]() -> std::expected<int, std::string> {
        auto call = impl_->proxy->createMethodCall(k_interface, "ConnectToEIS");
        call << sdbus::ObjectPath(session) << Options{};
        auto reply = impl_->proxy->callMethod(
            call, std::chrono::duration_cast<std::chrono::microseconds>(impl_->options.call_timeout).count());
        sdbus::UnixFd fd;
        try {
            reply >> fd;
        } catch (const sdbus::Error&) {
            return std::unexpected(std::string("ConnectToEIS replied without a descriptor"));
        }
        if (fd.get() < 0) return std::unexpected(std::string("ConnectToEIS replied without a descriptor"));
        return fd.release();
    });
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
    if (!*zones || !*zone_set) return std::unexpected(std::string("GetZones: zones or zone_set missing"));
    Zones out;
    out.zone_set = **zone_set;
    for (const auto& z : **zones) out.zones.push_back({std::get<0>(z), std::get<1>(z), std::get<2>(z), std::get<3>(z)});
    return out;
}

std::expected<std::vector<std::uint32_t>, std::string> Bus::set_pointer_barriers(const std::string& session,
                                                                                 const std::vector<Barrier>& barriers,
                                                                                 std::uint32_t zone_set) {
    const auto token = impl_->token();
    auto results = impl_->request("SetPointerBarriers", token, [&](sdbus::MethodCall& call) {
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
    return failed->value_or(std::vector<std::uint32_t>{});
}

std::expected<void, std::string> Bus::subscribe(const std::string& session) {
    impl_->session = session;
    return guarded([&]() -> std::expected<void, std::string> {
        for (const char* member : {"Activated", "Deactivated", "ZonesChanged"}) {
            const auto rule = fmt::format("type='signal',interface='{}',member='{}',path='{}'", k_interface, member, k_path);
            impl_->signal_slots.push_back(impl_->connection->addMatch(rule, [this](sdbus::Message& m) { impl_->on_signal(m); }));
        }
        return {};
    });
}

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
        return impl_->connection->getEventLoopPollData().getPollTimeout();
    } catch (const sdbus::Error&) {
        return -1;
    }
}

std::expected<void, std::string> Bus::process() { return impl_->pump(); }

}  // namespace tandemdesk::platform::portal
