// Portal calls answered by a Request: the Response watches, the call, and the bounded wait.
#include "platform/portal/portal_request.hpp"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <poll.h>

namespace tandemdesk::platform::portal {

namespace {

constexpr const char* k_request_interface = "org.freedesktop.portal.Request";

struct Response {
    std::string sender;
    std::uint32_t code = 0;
    Options results;
    std::optional<std::string> malformed;
};

// Predicts the object path the portal will use for this call's Request, so it can be watched
// before the call is made. The leading colon goes and dots become underscores: a connection named
// ":1.42" with token "tandemdesk_0a1b2c3d_1" gives a path ending in
// "/request/1_42/tandemdesk_0a1b2c3d_1".
std::string request_path(sdbus::IConnection& connection, const std::string& token) {
    std::string sender = connection.getUniqueName();
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return fmt::format("{}/request/{}/{}", k_portal_path, sender, token);
}

// The match lasts as long as the returned slot, so the caller must keep it while it waits. The
// handler shares ownership of the vector and only appends to it; `request` judges the entries
// after pumping the connection.
sdbus::Slot watch_response(sdbus::IConnection& connection, const std::string& path,
                           std::shared_ptr<std::vector<Response>> into) {
    const auto rule = fmt::format("type='signal',interface='{}',member='Response',path='{}'", k_request_interface, path);
    return connection.addMatch(rule, [into](sdbus::Message& m) {
        Response r;
        r.sender = m.getSender();
        try {
            m >> r.code >> r.results;
        } catch (const sdbus::Error& e) {
            // A decoding error is kept with the sender instead of being thrown, so a garbled
            // signal from some other bus client can still be filtered out by name.
            r.malformed = error_text(e);
        }
        into->push_back(std::move(r));
    });
}

}  // namespace

std::string error_text(const sdbus::Error& e) {
    if (e.getMessage().empty()) return e.getName();
    return fmt::format("{}: {}", e.getName(), e.getMessage());
}

std::string random_prefix() {
    std::random_device rd;
    return fmt::format("tandemdesk_{:08x}", rd());
}

std::expected<Options, RequestFailure> request(const RequestCall& call, std::string& portal_name) {
    // An empty `stop` makes this false, so such a request ends only by an answer, a failure or the
    // deadline.
    const auto stopped = [&] { return call.stop && call.stop(); };
    if (stopped()) return std::unexpected(RequestFailure{RequestFailure::Stopped, {}});
    auto got = std::make_shared<std::vector<Response>>();
    // The watches live until this returns: a Response after that is no one's.
    auto slots = guarded([&]() -> std::expected<std::vector<sdbus::Slot>, std::string> {
        std::vector<sdbus::Slot> watching;
        const auto predicted = request_path(call.connection, call.token);
        // Watching must start before the call is sent: the portal may emit the Response right
        // after its reply, and a match added later could miss it.
        watching.push_back(watch_response(call.connection, predicted, got));
        auto method_call = call.proxy.createMethodCall(call.interface, call.method);
        call.args(method_call);
        auto reply = call.proxy.callMethod(method_call, call.call_timeout_us);
        // Set before the handle is read, so the caller learns who answered even when the reply
        // carries no handle.
        portal_name = reply.getSender();
        sdbus::ObjectPath handle;
        try {
            reply >> handle;
        } catch (const sdbus::Error&) {
            // `guarded` turns this exception into the error text, and it surfaces as a `Call`
            // failure.
            throw std::runtime_error(fmt::format("{} replied without a request handle", call.method));
        }
        // An older portal may pick its own path; watch that one too.
        if (std::string(handle) != predicted) watching.push_back(watch_response(call.connection, handle, got));
        return watching;
    });
    if (!slots) return std::unexpected(RequestFailure{RequestFailure::Call, slots.error()});

    // The clock starts once the method has replied, so the longest total wait is about
    // `call_timeout_us` plus `answer_within`.
    const auto deadline = std::chrono::steady_clock::now() + call.answer_within;
    for (;;) {
        auto pumped = guarded([&]() -> std::expected<void, std::string> {
            // Handles everything already queued before anything waits; this is where the watch
            // handlers run and fill `got`.
            while (call.connection.processPendingRequest()) {
            }
            return {};
        });
        if (!pumped) return std::unexpected(RequestFailure{RequestFailure::Call, pumped.error()});
        for (auto& r : *got) {
            // The match rule names no sender, so another client could emit a Response on the same
            // path. Only one from the unique name that replied to the call counts.
            if (r.sender != portal_name) continue;
            if (r.malformed) return std::unexpected(RequestFailure{RequestFailure::Malformed, *r.malformed});
            if (r.code == 1) {
                return std::unexpected(
                    RequestFailure{RequestFailure::Refused, fmt::format("{} was cancelled", call.method), r.code});
            }
            if (r.code != 0) {
                return std::unexpected(RequestFailure{RequestFailure::Refused,
                                                      fmt::format("{} failed (response {})", call.method, r.code), r.code});
            }
            return std::move(r.results);
        }
        // Reached only when no entry came from the portal, so what is dropped here are signals
        // from others.
        got->clear();
        if (stopped()) return std::unexpected(RequestFailure{RequestFailure::Stopped, {}});
        // Rounding up keeps a remainder such as 0.4 ms as a 1 ms wait; rounding down would make it
        // 0 and report a timeout early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(RequestFailure{RequestFailure::TimedOut, {}});
        auto data = guarded([&]() -> std::expected<sdbus::IConnection::PollData, std::string> {
            return call.connection.getEventLoopPollData();
        });
        if (!data) return std::unexpected(RequestFailure{RequestFailure::Call, data.error()});
        // The shortest of three limits wins: with 5000 ms left, a 200 ms slice and a bus timeout
        // of 50, the poll lasts 50 ms. A negative bus timeout means the bus sets no limit, which
        // leaves 200.
        auto timeout = std::min<long long>(left.count(), call.slice.count());
        if (const int bus = data->getPollTimeout(); bus >= 0) timeout = std::min<long long>(timeout, bus);
        // The poll's result isn't needed: after data, a timeout or an interrupting signal alike,
        // the next pass pumps the bus and checks `stop` and the deadline again.
        pollfd p{data->fd, data->events, 0};
        ::poll(&p, 1, static_cast<int>(timeout));
    }
}

std::expected<int, std::string> descriptor_call(sdbus::IProxy& proxy, const char* interface, const std::string& method,
                                                const std::string& session, std::uint64_t call_timeout_us) {
    return guarded([&]() -> std::expected<int, std::string> {
        auto call = proxy.createMethodCall(interface, method);
        call << sdbus::ObjectPath(session) << Options{};
        auto reply = proxy.callMethod(call, call_timeout_us);
        sdbus::UnixFd fd;
        try {
            reply >> fd;
        } catch (const sdbus::Error&) {
            return std::unexpected(fmt::format("{} replied without a descriptor", method));
        }
        // Guards against a reply that decodes but holds no open descriptor, so success always
        // carries a non-negative number.
        if (fd.get() < 0) return std::unexpected(fmt::format("{} replied without a descriptor", method));
        // `release` hands over ownership; without it the `UnixFd` destructor would close the
        // descriptor before the caller could use it.
        return fd.release();
    });
}

}  // namespace tandemdesk::platform::portal
