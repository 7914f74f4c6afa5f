// The web bridge's lifecycle, its accept loop and connections, request checks and routing.
#include "net/bridge/server.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/statvfs.h>

#include <bit>
#include <fstream>
#include <sstream>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/bridge/files.hpp"
#include "net/bridge/page.hpp"
#include "net/bridge/respond.hpp"
#include "net/bridge/shared.hpp"
#include "net/bridge/upload.hpp"
#include "net/http/request_reader.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::net::bridge {

namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

// A head is read in pieces of at most this many bytes. The reader accepts heads of up to 8192, so
// a long one takes several reads.
constexpr std::size_t k_head_read = 2048;
constexpr std::string_view k_cookie_name = "tdx";

// The netmask of a prefix length, in host byte order: 24 shifts by 8 and gives 0xFFFFFF00. Zero is
// a case of its own because shifting a 32-bit value by 32 is undefined, and a prefix above 32
// counts as 32.
std::uint32_t mask_of(unsigned prefix) { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - std::min(prefix, 32u)); }

// Asks sysfs for the interface's hardware type. When the file is missing or holds no number, the
// value cannot equal ARPHRD_ETHER and the answer is false. Linux reports ordinary Wi-Fi interfaces
// with this type too.
bool interface_is_ethernet(std::string name) {
    // An alias ("eth0:1") is its interface's.
    if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    // The name becomes one component of a path, so a name that would lead to another directory is
    // refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    std::ifstream type("/sys/class/net/" + name + "/type");
    int value = -1;
    type >> value;
    return value == ARPHRD_ETHER;
}

// The interface of the IPv4 default route with the lowest metric; empty when none.
std::string default_route_interface() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the column names
    std::string best;
    // Minus one means that no route has been taken yet, so the first default route is accepted
    // whatever its metric.
    long best_metric = -1;
    while (std::getline(routes, line)) {
        std::istringstream in(line);
        std::string iface, destination, gateway;
        unsigned flags = 0;
        long refcnt = 0, use = 0, metric = 0;
        std::string mask;
        in >> iface >> destination >> gateway >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >> mask;
        // A default route has an all-zero destination and mask, which read the same in either byte
        // order, so they are compared as text. Flag bit 1 is RTF_UP; a short or malformed line
        // fails the stream and is skipped.
        if (!in || destination != "00000000" || mask != "00000000" || (flags & 1u) == 0) continue;
        // Of metrics 600 and 100 the route with 100 wins. On a tie the route listed first stays.
        if (best_metric < 0 || metric < best_metric) {
            best = iface;
            best_metric = metric;
        }
    }
    return best;
}

// One entry for each IPv4 address, so an interface with two addresses appears twice. A failing
// getifaddrs gives an empty list, which callers see as no LAN found.
std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs also lists interfaces without an address, with a null ifa_addr, so the
        // pointer is tested before the family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        InterfaceAddress entry;
        entry.interface = a->ifa_name;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // The socket address is in network byte order; address_v4 takes its integer in host order.
        entry.address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        if (a->ifa_netmask) {
            const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
            entry.prefix = static_cast<unsigned>(std::popcount(ntohl(mask->sin_addr.s_addr)));
        }
        entry.up = (a->ifa_flags & IFF_UP) != 0;
        entry.ethernet = interface_is_ethernet(entry.interface);
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

std::string peer_text(const tcp::endpoint& peer) {
    return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

// Finds the first cookie of that name: in "a=1; tdx=abc", looking for "tdx" skips the first pair,
// drops the space and gives "abc". The result is a view into the request's headers, so it must not
// outlive the request.
std::optional<std::string_view> cookie_value(const http::Request& request, std::string_view name) {
    for (const auto& h : request.headers) {
        if (h.name != "cookie") continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            auto pair = rest.substr(0, semi);
            // After the last pair the rest becomes empty, which ends the loop.
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            // The split is at the first '=', so a value may itself contain one. A pair without '='
            // is passed over.
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        }
    }
    return std::nullopt;
}

// The PIN of a guarded request: accepted, or why not. Downloads and thumbnails may prove
// themselves with the bridge's token cookie instead; an absent or stale one counts nothing.
PinCheck check_request(BridgeShared& shared, const http::Request& request, const std::string& ip, bool token_route) {
    // A request that carries x-pin is checked as a PIN even on a token route, whatever its cookie
    // says.
    const auto pin = request.header("x-pin");
    if (token_route && !pin) {
        return shared.pins.token_ok(cookie_value(request, k_cookie_name)) ? PinCheck::accepted()
                                                                          : PinCheck{PinCheck::Kind::Missing};
    }
    auto check = shared.pins.check(ip, pin);
    // The lockout is logged and reported to the application here, with the peer's address and not
    // the PIN that was tried.
    if (check.tripped) {
        rt::log::warn(k_log_target, "web bridge PIN lockout tripped", {rt::log::field("peer_ip", ip)});
        shared.send(ev::PinLockout{ip});
    }
    return check;
}

std::uint16_t refusal_status(const http::RequestError& error) {
    // Bodies are framed by Content-Length alone; any Transfer-Encoding is a bad request.
    if (error.kind() == http::RequestError::Kind::LengthRequired) return 400;
    return error.status();
}

// Page, NotFound and NotAllowed are answered without a PIN; the other routes are guarded. File is
// the one route that also takes the token cookie.
enum class Route { Page, List, Space, File, TextGet, NotFound, Upload, Begin, Chunk, Finish, Abort, TextPost, NotAllowed };

// Paths are compared exactly, save for the file prefix. An unknown path is 404 for GET but 405 for
// POST, and any other method, HEAD included, is 405 whatever its path.
Route route_of(const http::Request& request) {
    const auto path = request.raw_path();
    if (request.method == "GET") {
        if (path == "/" || path == "/index.html") return Route::Page;
        if (path == "/api/list") return Route::List;
        if (path == "/api/space") return Route::Space;
        if (path.starts_with("/api/file/")) return Route::File;
        if (path == "/api/text") return Route::TextGet;
        return Route::NotFound;
    }
    if (request.method == "POST") {
        if (path == "/api/upload") return Route::Upload;
        if (path == "/api/upload/begin") return Route::Begin;
        if (path == "/api/upload/chunk") return Route::Chunk;
        if (path == "/api/upload/finish") return Route::Finish;
        if (path == "/api/upload/abort") return Route::Abort;
        if (path == "/api/text") return Route::TextPost;
    }
    return Route::NotAllowed;
}

// The page was built once, when BridgeShared was constructed, and is written from there without a
// copy, so shared must stay alive until the write is over.
asio::awaitable<Handled> serve_page(BridgeShared& shared, Conn& conn) {
    std::vector<http::Header> extra{{"Content-Security-Policy", page_csp()},
                                    {"Referrer-Policy", "no-referrer"},
                                    {"X-Frame-Options", "DENY"}};
    co_return co_await write_response(conn, 200, "text/html; charset=utf-8", shared.page, std::move(extra));
}

// Reads one request head, checks where it was addressed and from which origin, then the PIN, and
// hands over to the route. An error result means that reading or writing failed; a refusal that
// was written counts as handled.
asio::awaitable<Handled> handle_request(BridgeShared& shared, Conn& conn, const std::string& ip,
                                        std::uint64_t connection) {
    // The reader stops at the end of the head. Bodies are left to the routes, which read them
    // through the Conn, so no body size is refused at this point.
    http::RequestReader reader(http::ReaderOptions{.max_head_bytes = 8192,
                                                   .max_headers = 32,
                                                   .max_body_bytes = std::numeric_limits<std::uint64_t>::max(),
                                                   .read_body = false});
    // Taken once, before the loop, so that further reads share the same limit: a client sending
    // one byte at a time gains no extra time.
    const auto head_deadline = conn.clock().now() + conn.limits().head;
    std::array<std::uint8_t, k_head_read> buffer{};
    std::optional<http::Request> parsed;
    while (!parsed) {
        auto got = co_await conn.read_until(buffer, head_deadline);
        if (!got) co_return std::unexpected(got.error());
        // The peer closed before its head was complete, so there is no request to answer.
        if (*got == 0) co_return Handled{};
        auto outcome = reader.feed(std::span<const std::uint8_t>(buffer.data(), *got));
        if (auto* refused = std::get_if<http::RequestError>(&outcome)) {
            const auto status = refusal_status(*refused);
            co_return co_await respond_error(conn, status, refused->text());
        }
        // When the outcome is neither a refusal nor a request, the head is still incomplete and
        // the loop reads on.
        if (auto* request = std::get_if<http::Request>(&outcome)) parsed = std::move(*request);
    }
    const http::Request& request = *parsed;
    // The last read may run past the head: if it brings 2048 bytes and the head ends after 600 of
    // them, 1448 belong to the body. They are handed over before any route reads the body, or its
    // start would be lost.
    conn.set_body_prefix(reader.rest());
    // Set before the first possible refusal below, since finish() closes without draining only
    // when it knows that no body is owed. A request without Content-Length owes none.
    conn.set_body_length(request.content_length.value_or(0));

    // Host lines are counted because header() yields a single value: with two lines, the
    // comparison below would leave one unexamined.
    std::size_t hosts = 0;
    bool foreign_origin = false;
    for (const auto& h : request.headers) {
        if (h.name == "host") ++hosts;
        // A missing Origin is accepted, as clients often send none; one that is present must match
        // exactly.
        if (h.name == "origin" && h.value != shared.origin_text) foreign_origin = true;
    }
    if (hosts > 1) co_return co_await respond_error(conn, 400, "more than one Host header");
    // Exactly our address: a name that a foreign page made resolve here (DNS rebinding)
    // never reaches the API.
    if (request.header("host") != std::optional<std::string_view>(shared.address_text)) {
        co_return co_await respond_error(conn, 403, "host not allowed");
    }
    if (foreign_origin) co_return co_await respond_error(conn, 403, "origin not allowed");

    const auto route = route_of(request);
    // These answers come before the PIN check, so they neither need a PIN nor count as an attempt.
    switch (route) {
        case Route::Page: co_return co_await serve_page(shared, conn);
        case Route::NotFound: co_return co_await respond_error(conn, 404, "not found");
        case Route::NotAllowed: co_return co_await respond_error(conn, 405, "method not allowed");
        default: break;
    }
    const auto check = check_request(shared, request, ip, route == Route::File);
    // The routes below run only for an accepted request, so none of them has to check the PIN
    // again.
    if (check.kind != PinCheck::Kind::Accepted) co_return co_await pin_failure_response(conn, check);
    // Only a request that sent the PIN receives the cookie; one admitted by the cookie gets no new
    // one. It goes into answer_headers so that write_response adds it whichever route answers. A
    // plain link or image in a page cannot send x-pin, but the browser attaches the cookie.
    if (request.header("x-pin")) {
        conn.answer_headers.push_back(
            {"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", k_cookie_name, shared.pins.token())});
    }
    switch (route) {
        case Route::List: co_return co_await serve_list(shared, conn, request);
        case Route::Space: co_return co_await serve_space(shared, conn);
        case Route::File: co_return co_await serve_file(shared, conn, request);
        case Route::TextGet: co_return co_await serve_text(shared, conn);
        // The connection's number goes along because cancel_upload stops a running upload by
        // aborting the connection recorded for it.
        case Route::Upload: co_return co_await upload_single(shared, conn, request, connection);
        case Route::Begin: co_return co_await upload_begin(shared, conn, request);
        case Route::Chunk: co_return co_await upload_chunk(shared, conn, request);
        case Route::Finish: co_return co_await upload_finish(shared, conn, request);
        case Route::Abort: co_return co_await upload_abort(shared, conn, request);
        case Route::TextPost: co_return co_await receive_text(shared, conn, request);
        // A guarded Route added to the enum without a case here ends in the 405 below.
        default: break;
    }
    co_return co_await respond_error(conn, 405, "method not allowed");
}

// One connection's place: its address's count and its entry in the connection table,
// given back however the task ends.
class Place {
public:
    // Takes over a count that accept_loop has already raised. The constructor itself adds nothing,
    // so a Place made without that step would give back too much.
    Place(std::shared_ptr<BridgeShared> shared, std::string ip, std::uint64_t number)
        : shared_(std::move(shared)), ip_(std::move(ip)), number_(number) {}
    // Moving empties the source's shared_, so the place is given back once although the object
    // passes through a parameter into the coroutine's frame.
    Place(Place&& other) noexcept
        : shared_(std::move(other.shared_)), ip_(std::move(other.ip_)), number_(other.number_) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
        // A moved-from Place also takes no lock. That matters in accept_loop, which destroys its
        // emptied temporary while holding this same mutex.
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        // An address with two connections goes from 2 to 1 and stays; from 1 to 0 its entry is
        // removed, so the map holds no addresses of clients that have left.
        if (auto it = shared_->per_address.find(ip_); it != shared_->per_address.end() && --it->second == 0) {
            shared_->per_address.erase(it);
        }
        // After abort_all has swapped the table away there is no entry left, and erasing does
        // nothing.
        shared_->connections.erase(number_);
    }

private:
    std::shared_ptr<BridgeShared> shared_;
    std::string ip_;
    std::uint64_t number_;
};

// The task owns a share of the bridge's state, so that state outlives the BridgeServer if need be.
// The place is a parameter and is destroyed after the local conn: the socket is closed before the
// slot becomes free.
asio::awaitable<void> serve_connection(std::shared_ptr<BridgeShared> shared, tcp::socket socket, tcp::endpoint peer,
                                       Place place, std::uint64_t number) {
    const auto ip = peer.address().to_string();
    Conn conn(std::move(socket), shared->options.io, *shared->options.clock);
    std::error_code ignored;
    // Small answers go out at once instead of waiting for more data. A failure costs only latency,
    // so it is ignored.
    conn.socket().set_option(tcp::no_delay(true), ignored);
    auto handled = co_await handle_request(*shared, conn, ip, number);
    // Clients that vanish or time out are ordinary, so this is logged at debug level only.
    if (!handled) {
        rt::log::debug(k_server_log_target, "bridge request failed: " + handled.error().text(),
                       {rt::log::field("peer", peer_text(peer))});
    }
    (void)place;
}

// Answers 503 without reading the request. The state is shared by value so that it lasts until the
// task ends.
asio::awaitable<void> busy_answer(std::shared_ptr<BridgeShared> shared, tcp::socket socket) {
    // Gives back the busy count that accept_loop raised before spawning this task, on every way
    // out. Being declared before conn, it runs after the socket is closed.
    struct Release {
        BridgeShared& shared;
        ~Release() {
            std::lock_guard lock(shared.mutex);
            --shared.busy;
        }
    } release{*shared};
    Conn conn(std::move(socket), shared->options.io, *shared->options.clock);
    // Caps the write and the drain together, so a slow client cannot hold a busy answer for the
    // usual limits.
    conn.end_by(shared->options.clock->now() + shared->options.busy_limit);
    auto answered = co_await respond_json(conn, 503, R"({"error":"busy"})");
    (void)answered;
}

// Accepts until aborted or stopping, and sorts each peer into one of four outcomes: closed as
// outside the LAN, served, told that the bridge is busy, or closed unanswered when even the busy
// answers are used up.
asio::awaitable<void> accept_loop(std::shared_ptr<BridgeShared> shared, tcp::acceptor acceptor) {
    for (;;) {
        std::error_code ec;
        // The peer's address as accept gives it: no getpeername per connection.
        tcp::endpoint peer;
        // The socket is created on the connections' executor rather than this loop's, so its
        // operations complete where the connection's task runs.
        auto socket = co_await acceptor.async_accept(shared->connection_executor, peer,
                                                     asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation ends the loop. Any other error, such as running out of descriptors, may
        // persist, so the loop pauses for 200 ms instead of spinning on it.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            rt::log::warn(k_server_log_target, "bridge accept failed: " + ec.message());
            co_await rt::sleep_for(*shared->options.clock, std::chrono::milliseconds(200));
            continue;
        }
        // Tested before the counts, so an outsider takes up neither a slot nor a busy answer.
        if (!in_lan(shared->options.lan, peer.address())) {
            // Only the LAN the bridge was started for: never a peer routed in from elsewhere.
            socket.close(ec);
            continue;
        }
        const auto ip = peer.address().to_string();
        // Held to the end of this pass, so that checking the limits, counting and registering are
        // one step. Nothing below may co_await while it is held.
        std::lock_guard lock(shared->mutex);
        // abort_all sets this under the same lock as it takes the table, so no connection can be
        // registered after that and miss being aborted.
        if (shared->stopping) co_return;
        // Looking up a new address creates an entry of zero. If the connection is refused, that
        // entry is removed again, and from_here must not be used afterwards.
        auto& from_here = shared->per_address[ip];
        if (shared->connections.size() >= shared->options.slots || from_here >= shared->options.per_address) {
            if (from_here == 0) shared->per_address.erase(ip);
            // Counted here, under the lock, rather than in the task, so that a burst of
            // connections cannot pass the limit before the tasks have started.
            if (shared->busy < shared->options.busy_answers) {
                ++shared->busy;
                rt::spawn(shared->connection_executor, busy_answer(shared, std::move(socket)), "bridge busy");
            } else {
                socket.close(ec);
            }
            continue;
        }
        // Raised before the Place exists, because the Place's destructor lowers it.
        ++from_here;
        // Numbers are not reused, so a task that ends late removes its own entry and not a newer
        // connection's.
        const auto number = shared->next_connection++;
        // Spawned under the lock, so that the task's own removal of its entry comes after this.
        auto task = rt::spawn(shared->connection_executor,
                              serve_connection(shared, std::move(socket), peer, Place(shared, ip, number), number),
                              "bridge connection");
        shared->connections.emplace(number, std::move(task));
    }
}

// Ends only by being aborted. It sleeps first, so the first sweep comes one interval after the
// start, and each pause counts from the end of the sweep before it.
asio::awaitable<void> sweep_loop(std::shared_ptr<BridgeShared> shared) {
    for (;;) {
        co_await rt::sleep_for(*shared->options.clock, shared->options.sweep_every);
        co_await sweep_idle(*shared);
    }
}

// Makes a task's end something rt::with_timeout can wait for; how the task ended is dropped.
asio::awaitable<void> wait_for(rt::TaskHandle task) { (void)co_await task.join(); }

// The failures for which another port may help: the port is taken, or, as commonly with ports
// below 1024, the process may not bind it. Others, such as an address this machine does not have,
// would fail on any port.
bool port_unavailable(std::error_code ec) {
    return ec == std::errc::permission_denied || ec == std::errc::address_in_use ||
           ec == asio::error::access_denied || ec == asio::error::address_in_use;
}

// May be called again on the same acceptor after a failure, so it starts by closing what an
// earlier try left open. Each step runs only if the one before succeeded, and the first error is
// the one returned.
std::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& where) {
    std::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(tcp::v4(), ec);
    // Connections served a moment ago sit in TIME_WAIT; without this a restart would move port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace

// The folder may not exist yet, so the nearest existing ancestor is measured: for /srv/a/b with
// only /srv present, that is /srv. A failure gives a default reading.
SpaceReading measure_space(const fs::path& folder) {
    fs::path at = folder;
    std::error_code ec;
    while (!fs::exists(at, ec)) {
        // Stops at the root, whose parent is itself, and at a relative path with nothing left to
        // remove.
        if (!at.has_parent_path() || at.parent_path() == at) return {};
        at = at.parent_path();
    }
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) != 0) return {};
    SpaceReading r;
    // Block counts are in units of f_frsize. f_bavail leaves out blocks reserved for the
    // superuser. A product that does not fit 64 bits gives a default reading instead of a wrapped
    // number.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_frsize), static_cast<std::uint64_t>(st.f_blocks), &r.total) ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(st.f_frsize), static_cast<std::uint64_t>(st.f_bavail), &r.free)) {
        return {};
    }
    // The values are unsigned, so subtracting a reserve larger than the free space would wrap to a
    // huge number.
    r.usable = r.free > k_space_reserve ? r.free - k_space_reserve : 0;
    return r;
}

bool is_private_v4(const asio::ip::address_v4& a) {
    const auto v = a.to_uint();
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1u) || (v >> 16) == (192u << 8 | 168u);
}

bool in_lan(const Lan& lan, const asio::ip::address& peer) {
    asio::ip::address_v4 v4;
    if (peer.is_v4()) {
        v4 = peer.to_v4();
    } else if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
    } else {
        return false;
    }
    const auto mask = mask_of(lan.prefix);
    return (v4.to_uint() & mask) == (lan.address.to_uint() & mask);
}

// Prefers a fitting address on the default route's interface. When that interface has none, for
// instance because it is a tunnel, the first fitting address in list order is taken.
std::optional<Lan> pick_lan(const std::vector<InterfaceAddress>& addresses, std::string_view default_interface) {
    const auto fits = [](const InterfaceAddress& a) { return a.up && a.ethernet && is_private_v4(a.address); };
    if (!default_interface.empty()) {
        for (const auto& a : addresses) {
            if (a.interface == default_interface && fits(a)) return Lan{a.address, a.prefix};
        }
    }
    for (const auto& a : addresses) {
        if (fits(a)) return Lan{a.address, a.prefix};
    }
    return std::nullopt;
}

std::optional<Lan> choose_lan() { return pick_lan(interface_addresses(), default_route_interface()); }

// Looks up the prefix of an address already chosen. Unlike pick_lan, it does not ask whether the
// interface is up, Ethernet or private.
std::optional<Lan> lan_of(const asio::ip::address_v4& address) {
    for (const auto& a : interface_addresses()) {
        if (a.address == address) return Lan{a.address, a.prefix};
    }
    return std::nullopt;
}

// The pins and the page read from options, not from opts, which has been moved from by then. This
// relies on options being declared before them in the class.
BridgeShared::BridgeShared(rt::Runtime& rt, BridgeOptions opts, std::string pin)
    : runtime(rt),
      options(std::move(opts)),
      pins(std::move(pin), make_token(), *options.clock, options.pin_limits),
      page(page_html(options.website)) {}

// The caller holds the mutex. Adds up the bytes still to come: a chunked upload of 100 MiB with 30
// written owes 70. The subtraction needs written to stay at or below size.
std::uint64_t BridgeShared::owed_locked() const {
    std::uint64_t owed = 0;
    for (const auto& [id, u] : running) owed += u.owed;
    for (const auto& [id, u] : uploads) owed += u.size - u.written;
    return owed;
}

// Takes the mutex itself, so it must not be called with the mutex held.
void BridgeShared::folder_changed() {
    std::lock_guard lock(mutex);
    ++folder_generation;
}

// Does not wait for room: an event that cannot be queued at once is dropped.
void BridgeShared::send(BridgeEvent event) const { (void)options.events.try_send(std::move(event)); }

// Binds first, so a failure returns before any file is touched or task started.
asio::awaitable<std::expected<std::unique_ptr<BridgeServer>, NetError>> BridgeServer::start(rt::Runtime& runtime,
                                                                                            BridgeOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    const tcp::endpoint asked(options.lan.address, options.port);
    auto ec = bind_listener(acceptor, asked);
    // Falls back only when a particular port was asked for; with port 0 the system has already had
    // a free choice.
    if (ec && port_unavailable(ec) && options.port != 0) {
        rt::log::info(k_log_target, "bridge port unavailable — using an ephemeral port",
                      {rt::log::field("port", options.port), rt::log::field("error", ec.message())});
        ec = bind_listener(acceptor, tcp::endpoint(options.lan.address, 0));
        if (ec) co_return std::unexpected(NetError::io(ec));
    } else if (ec) {
        co_return std::unexpected(NetError::io(
            NetError::IoKind::Other,
            fmt::format("binding {}:{}: {}", options.lan.address.to_string(), options.port, ec.message()), ec));
    }
    // With port 0 the real number is known only after binding, and the address texts below need
    // it.
    const auto bound = acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(NetError::io(ec));

    const auto folder = options.folder;
    // Awaited before the accept loop starts, so that it cannot remove files staged by this run's
    // own uploads.
    co_await runtime.spawn_blocking([&] { remove_staging(folder); });

    // The PIN is taken before options is moved from on the next line.
    auto pin = options.pin.empty() ? make_pin() : options.pin;
    auto shared = std::make_shared<BridgeShared>(runtime, std::move(options), std::move(pin));
    shared->port = bound.port();
    // The exact texts that handle_request compares with Host and Origin. An Origin has no trailing
    // slash, so only the URL adds one.
    shared->address_text = fmt::format("{}:{}", shared->options.lan.address.to_string(), shared->port);
    shared->origin_text = "http://" + shared->address_text;
    shared->url = shared->origin_text + "/";
    shared->connection_executor = shared->options.connection_executor
                                      ? shared->options.connection_executor
                                      : runtime.executor(runtime.shard_count() - 1);
    rt::log::info(k_log_target, "web bridge listening", {rt::log::field("url", shared->url)});
    // Started last: connections run on an executor of their own and read the fields set above.
    shared->accept_task = rt::spawn(ex, accept_loop(shared, std::move(acceptor)), "bridge accept");
    shared->sweep_task = rt::spawn(ex, sweep_loop(shared), "bridge sweep");
    co_return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(shared)));
}

BridgeServer::BridgeServer(std::shared_ptr<BridgeShared> shared) : shared_(std::move(shared)) {}

// A destructor cannot wait, so without stop() the tasks are aborted but not joined, and the
// staging folder is not removed here.
BridgeServer::~BridgeServer() {
    if (!stopped_) abort_all();
}

const std::string& BridgeServer::url() const { return shared_->url; }
std::uint16_t BridgeServer::port() const { return shared_->port; }
const std::string& BridgeServer::pin() const { return shared_->pins.pin(); }

// Returns the aborted connections' handles so that stop() can wait for them.
std::vector<rt::TaskHandle> BridgeServer::abort_all() {
    shared_->accept_task.abort();
    shared_->sweep_task.abort();
    std::map<std::uint64_t, rt::TaskHandle> connections;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        // The handles are taken under the lock and aborted outside it, because an unwinding
        // connection needs the same mutex to give back its place.
        connections.swap(shared_->connections);
        // The listing build is not in the connection table, so it is aborted separately.
        if (shared_->listing_build) shared_->listing_build->task.abort();
    }
    std::vector<rt::TaskHandle> aborted;
    for (auto& [number, task] : connections) {
        task.abort();
        aborted.push_back(task);
    }
    rt::log::info(k_log_target, "web bridge stopped", {rt::log::field("aborted", aborted.size())});
    return aborted;
}

asio::awaitable<void> BridgeServer::stop() {
    // A second call returns at once, and the destructor then has nothing to abort.
    if (stopped_) co_return;
    stopped_ = true;
    // The aborted tasks unwind on their own shards; a staged file they still make must not
    // come after the folder's removal. A task stuck in file work on a hung mount is not
    // waited for beyond a moment.
    auto aborted = abort_all();
    // The listener closes as its task unwinds: once stopped, the bridge's port takes no connection.
    aborted.push_back(shared_->accept_task);
    // The tasks have all been aborted already, so they unwind side by side; the two seconds apply
    // to each wait in turn.
    for (const auto& task : aborted) {
        const bool ended = co_await rt::with_timeout(std::chrono::seconds(2), wait_for(task));
        (void)ended;
    }
    const auto folder = shared_->options.folder;
    co_await shared_->runtime.spawn_blocking([&] { remove_staging(folder); });
}

// An id is either a chunked upload, which lives in a table between requests, or one running on a
// connection. An unknown id, such as one that has just finished, is ignored without an event.
void BridgeServer::cancel_upload(const std::string& id) {
    std::optional<ChunkedUpload> chunked;
    rt::TaskHandle connection;
    std::string name;
    {
        std::lock_guard lock(shared_->mutex);
        if (auto it = shared_->uploads.find(id); it != shared_->uploads.end()) {
            // Taken out under the lock, so later requests no longer find the upload and
            // owed_locked stops counting it.
            chunked = std::move(it->second);
            shared_->uploads.erase(it);
        } else if (auto run = shared_->running.find(id); run != shared_->running.end()) {
            name = run->second.name;
            if (auto c = shared_->connections.find(run->second.connection); c != shared_->connections.end()) {
                // The handle is copied so that the abort can happen after the lock is released.
                connection = c->second;
            }
        } else {
            return;
        }
    }
    if (chunked) {
        auto shared = shared_;
        auto staged = chunked->staged;
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine's frame; captures would be gone with the temporary lambda once the task
        // first suspends. The file work runs off the executor, and a file already gone is no
        // error.
        rt::spawn(shared->connection_executor,
                  [](std::shared_ptr<BridgeShared> s, std::string file) -> asio::awaitable<void> {
                      const auto folder = s->options.folder;
                      co_await s->runtime.spawn_blocking([&] {
                          auto f = open_folder(folder, false);
                          if (!f) return;
                          auto st = open_staging(f->get(), false);
                          if (st) ::unlinkat(st->get(), file.c_str(), 0);
                      });
                  }(shared, staged),
                  "bridge cancel");
        // Sent without waiting for the file's removal, which goes on in the background.
        shared_->send(ev::UploadFailed{id, chunked->name, "cancelled"});
        return;
    }
    // The connection's own clean-up removes its staged file as the task unwinds.
    connection.abort();
    shared_->send(ev::UploadFailed{id, name, "cancelled"});
}

}  // namespace tandemdesk::net::bridge
