// The multicast DNS daemon: the "tandemdesk-mdns" thread, its port 5353 socket and groups.
#include "net/mdns/daemon.hpp"

#include "net/mdns/engine.hpp"
#include "net/mdns/interfaces.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <variant>

namespace tandemdesk::net::mdns {

namespace {

// Runs an mDNS engine on its own thread and links it to callers through a locked command queue and
// an eventfd. Callers push register and browse commands and wake the loop; a registration then
// waits on a promise. The loop in run() applies the commands to the engine, sends its outgoing
// packets, forwards its events to the browse channels and sleeps in poll until a packet, a wake-up
// or a deadline. Engine and browse map belong to that thread and need no lock. Shutdown sets a
// flag under the mutex, and the destructor joins the thread before Impl closes the descriptors.
constexpr std::string_view k_log_target = "tandemdesk_net::mdns";
constexpr std::string_view k_thread_name = "tandemdesk-mdns";
constexpr std::uint32_t k_group = 0xE00000FB;  // 224.0.0.251
constexpr std::size_t k_receive_buffer = 9000;  // largest multicast DNS message
// Bounds one burst of reads so that a flood of packets cannot hold up timers, commands and sends.
// Datagrams left over stay in the socket, and the next poll returns at once for them.
constexpr int k_max_reads_per_wake = 64;

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// A join that finds the membership already there (EADDRINUSE) counts as success. On false, errno
// still holds the reason, which refresh_links logs.
bool join_group(int fd, int ifindex, bool join) {
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(k_group);
    req.imr_ifindex = ifindex;
    int rc = setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req, sizeof req);
    return rc == 0 || (join && errno == EADDRINUSE);
}

// The caller blocks on the future of done, so a queued command must be answered exactly once, by
// run() or by finish().
struct RegisterCommand {
    ServiceInfo info;
    std::promise<std::expected<void, std::string>> done;
};

// Carries no reply: the caller keeps the receiving end and sees the results as events on it.
struct BrowseCommand {
    std::string type;
    rt::Sender<ServiceEvent> sender;
};

using Command = std::variant<RegisterCommand, BrowseCommand>;

}  // namespace

struct Daemon::Impl {
    DaemonOptions options;
    // Here and in wake, -1 means not opened yet, so ~Impl can clean up after a create() that
    // failed half way.
    int sock = -1;
    int wake = -1;

    std::mutex mutex;
    bool stopping = false;  // guarded by mutex
    bool finished = false;  // guarded by mutex
    std::deque<Command> commands;  // guarded by mutex

    // Started last in create(), once the descriptors and options are set, because run() uses them
    // without checking.
    std::jthread thread;

    // Owned by the thread once it runs.
    std::vector<NetInterface> interfaces;
    // Indices of the interfaces on which sock holds a group membership. read_all also uses it as
    // the list of interfaces to accept packets from.
    std::set<int> joined;

    ~Impl() {
        if (sock >= 0) ::close(sock);
        if (wake >= 0) ::close(wake);
    }

    // Adds 1 to the eventfd counter, which stays readable until run() reads it, so a wake-up sent
    // while the loop is busy is not lost. The result can be ignored: if the counter is too full to
    // take the write, the descriptor is readable already.
    void notify() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    // Re-reads the interfaces, joins the group on new ones, leaves it on gone ones.
    std::vector<LinkInfo> refresh_links() {
        auto list = list_interfaces();
        if (!list) {
            // On this path interfaces and joined stay as they were, so the memberships survive a
            // passing error and the next interface poll tries again.
            rt::log::debug(k_log_target, "cannot read interfaces", {rt::log::field("error", list.error())});
            return {};
        }
        interfaces = std::move(*list);
        auto links = multicast_links(interfaces);
        std::set<int> now;
        std::vector<LinkInfo> usable;
        for (auto& l : links) {
            // The membership test comes first, so links already joined skip the system call. A
            // link that fails to join is left out of both now and usable, and is therefore tried
            // again at the next refresh.
            if (!joined.contains(l.index) && !join_group(sock, l.index, true)) {
                rt::log::debug(k_log_target, "cannot join the mDNS group",
                               {rt::log::field("interface", l.name), rt::log::field("error", std::strerror(errno))});
                continue;
            }
            now.insert(l.index);
            usable.push_back(std::move(l));
        }
        for (int idx : joined) {
            if (!now.contains(idx)) join_group(sock, idx, false);  // fails harmlessly when it is gone
        }
        joined = std::move(now);
        return usable;
    }

    // The pointer leads into interfaces and is valid until the next refresh_links replaces that
    // list.
    const NetInterface* interface_by_index(int index) const {
        for (const auto& i : interfaces) {
            if (i.index == index) return &i;
        }
        return nullptr;
    }

    // Empties the engine's outgoing queue. Each packet is tried once: a failure drops that packet
    // and the loop goes on with the rest.
    void send_all(Engine& engine) {
        for (auto& out : engine.take_outgoing()) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            if (out.unicast) {
                // The socket is AF_INET and cannot reach an IPv6 address.
                if (!out.unicast->address.is_v4()) continue;
                to.sin_addr.s_addr = htonl(out.unicast->address.to_v4().to_uint());
                to.sin_port = htons(out.unicast->port);
            } else {
                ip_mreqn req{};
                req.imr_ifindex = out.interface_index;
                // Picks the outgoing interface for the sendto below. The setting sticks to the
                // socket, so it is made anew for each multicast packet; if it fails, sending
                // anyway could put the packet on the previous packet's link.
                if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) continue;
                to.sin_addr.s_addr = htonl(k_group);
                to.sin_port = htons(options.port);
            }
            if (::sendto(sock, out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                rt::log::debug(k_log_target, "mdns send failed", {rt::log::field("error", std::strerror(errno))});
            }
        }
    }

    void read_all(Engine& engine, TimePoint now) {
        std::array<std::uint8_t, k_receive_buffer> buf;
        for (int i = 0; i < k_max_reads_per_wake; ++i) {
            sockaddr_in from{};
            iovec iov{buf.data(), buf.size()};
            alignas(cmsghdr) std::array<char, 256> control{};
            msghdr msg{};
            // Built anew on every pass because recvmsg overwrites the name length, the control
            // length and the flags.
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT);
            if (n < 0) return;  // would block, or a transient error: poll again
            // The datagram was larger than the buffer and its tail is lost, so the rest is not
            // worth parsing.
            if (msg.msg_flags & MSG_TRUNC) continue;
            int ifindex = 0;
            // Stays -1 when the kernel passes no TTL, which can never equal 255; the sender must
            // then be on the link by its address.
            int ttl = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != IPPROTO_IP) continue;
                if (c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    // Copied out because control data need not be aligned for the structure.
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ifindex = info.ipi_ifindex;
                } else if (c->cmsg_type == IP_TTL) {
                    std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
                }
            }
            // Only from the links we serve, and only from senders on them (or with the
            // untouched hop limit of 255), so nothing off the link can feed the cache.
            if (!joined.contains(ifindex)) continue;
            const auto* itf = interface_by_index(ifindex);
            const asio::ip::address_v4 src(ntohl(from.sin_addr.s_addr));
            if (!itf || (!on_link(*itf, src) && ttl != 255)) continue;
            engine.receive(std::span(buf.data(), static_cast<std::size_t>(n)), Endpoint{src, ntohs(from.sin_port)},
                           ifindex, now);
        }
    }

    void run() {
        std::random_device rd;
        Engine::Options eo;
        eo.port = options.port;
        eo.seed = (std::uint64_t{rd()} << 32) | rd();
        Engine engine(eo);
        struct Active {
            std::string type;
            rt::Sender<ServiceEvent> sender;
        };
        std::map<BrowseId, Active> browses;
        // Already due, so the first pass hands the engine its links before any command is applied.
        auto next_poll = Clock::now();

        // Moves the engine's events to their browse channels. Events of one batch may follow the
        // one whose send failed; their browse is no longer in the map by then, so they are
        // skipped.
        auto deliver = [&] {
            for (auto& ev : engine.take_events()) {
                auto it = browses.find(ev.browse);
                if (it == browses.end()) continue;
                if (!it->second.sender.try_send(std::move(ev.event))) {
                    // The receiver is gone: stop browsing for it.
                    engine.stop_browse(it->first);
                    browses.erase(it);
                }
            }
        };

        for (;;) {
            auto now = Clock::now();
            if (now >= next_poll) {
                engine.set_links(refresh_links(), now);
                next_poll = now + options.interface_poll;
            }
            std::deque<Command> todo;
            bool stop = false;
            {
                // Queue and flag are read under one lock. Since push refuses commands once
                // stopping is set, the pass that sees stop also holds every command accepted
                // before it.
                std::lock_guard lock(mutex);
                todo.swap(commands);
                stop = stopping;
            }
            for (auto& cmd : todo) {
                if (auto* reg = std::get_if<RegisterCommand>(&cmd)) {
                    // Wakes the caller waiting in Daemon::register_service with the engine's own
                    // result, errors included.
                    reg->done.set_value(engine.register_service(std::move(reg->info), now));
                } else if (auto* br = std::get_if<BrowseCommand>(&cmd)) {
                    BrowseId id = engine.browse(br->type, now);
                    browses.emplace(id, Active{br->type, std::move(br->sender)});
                }
            }
            // The goodbyes must be queued before send_all, as this is the last send. SearchStopped
            // comes after the remaining events, so it is the last thing a browser receives.
            if (stop) {
                engine.goodbye_all();
                send_all(engine);
                deliver();
                for (auto& [id, active] : browses) {
                    (void)active.sender.try_send(SearchStopped{active.type});
                }
                break;
            }
            engine.tick(now);
            send_all(engine);
            deliver();

            auto deadline = next_poll;
            if (auto d = engine.next_deadline(); d && *d < deadline) deadline = *d;
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The cast to milliseconds cuts off the fraction, so 1 is added to avoid waking just
            // before the deadline: 2.7 ms becomes 2, then 3. A deadline already past gives 0;
            // without the clamp a negative timeout would make poll wait without end.
            int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 60'000));
            pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
            int rc = ::poll(fds, 2, timeout);
            if (rc < 0 && errno != EINTR) {
                rt::log::warn(k_log_target, "mdns poll failed", {rt::log::field("error", std::strerror(errno))});
                // Keeps a lasting poll error from turning the loop into a busy one that floods the
                // log.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (rc > 0 && (fds[1].revents & POLLIN)) {
                std::uint64_t v;
                // Resets the counter to 0, however many notifications it gathered. The queue is
                // swapped after this read, so a command pushed in between is picked up and costs
                // at most one needless wake-up.
                [[maybe_unused]] auto n = ::read(wake, &v, sizeof v);
            }
            if (rc > 0 && (fds[0].revents & POLLIN)) {
                // Takes the time afresh, since poll may have slept long after now was read.
                // Replies the engine queues go out through send_all in the next pass.
                read_all(engine, Clock::now());
                deliver();
            }
        }
        finish();
    }

    // Refuses what is still queued; the browse senders were dropped with the loop.
    void finish() {
        std::deque<Command> left;
        {
            std::lock_guard lock(mutex);
            finished = true;
            left.swap(commands);
        }
        for (auto& cmd : left) {
            if (auto* reg = std::get_if<RegisterCommand>(&cmd))
                reg->done.set_value(std::unexpected(std::string("the mDNS daemon has shut down")));
        }
    }

    // Queues a command from any thread. The wake-up is written after the lock is released, so the
    // loop does not wake only to wait for the mutex.
    std::expected<void, std::string> push(Command cmd) {
        {
            std::lock_guard lock(mutex);
            if (stopping || finished) return std::unexpected(std::string("the mDNS daemon has shut down"));
            commands.push_back(std::move(cmd));
        }
        notify();
        return {};
    }
};

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::create(DaemonOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake < 0) return std::unexpected(errno_text("cannot create the mDNS wake-up"));
    impl->sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->sock < 0) return std::unexpected(errno_text("cannot open the mDNS socket"));
    const int one = 1;
    const int ttl = 255;
    const int fd = impl->sock;
    // Both options must be set before bind, or the port could not be shared with another
    // responder.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        return std::unexpected(errno_text("cannot share the mDNS port"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(options.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(errno_text(fmt::format("cannot bind UDP port {}", options.port)));
    // Our own multicasts loop back so that two daemons on one machine see each other.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one) != 0)
        return std::unexpected(errno_text("cannot set up IPv4 multicast"));
    // Runs on the calling thread, before the daemon thread exists, so it needs no lock. The result
    // decides whether to start at all; run() reads the interfaces again for the engine.
    auto links = impl->refresh_links();
    if (links.empty()) return std::unexpected(std::string("no network interface can use IPv4 multicast"));

    // The thread keeps a plain pointer, which stays good when the unique_ptr moves into Daemon
    // because the Impl itself does not move.
    Impl* raw = impl.get();
    impl->thread = rt::spawn_thread(std::string(k_thread_name), [raw] { raw->run(); });
    rt::log::debug(k_log_target, "mdns daemon started", {rt::log::field("interfaces", links.size())});
    return std::unique_ptr<Daemon>(new Daemon(std::move(impl)));
}

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Daemon::~Daemon() {
    shutdown();
    // Must finish before impl_ is destroyed, since run() uses the Impl and its descriptors until
    // it returns.
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Checks the description on the calling thread, then blocks until the daemon thread has answered.
// Calling it from the daemon thread would wait for itself.
std::expected<void, std::string> Daemon::register_service(ServiceInfo info) {
    if (auto v = validate_service(info); !v) return v;
    RegisterCommand cmd{std::move(info), {}};
    // Taken before the command is moved into the queue, after which the promise belongs to the
    // daemon thread.
    auto done = cmd.done.get_future();
    if (auto r = impl_->push(std::move(cmd)); !r) return r;
    return done.get();
}

std::expected<rt::Receiver<ServiceEvent>, std::string> Daemon::browse(std::string type) {
    if (auto v = validate_service_type(type); !v) return std::unexpected(v.error());
    auto [tx, rx] = rt::make_unbounded_channel<ServiceEvent>();
    if (auto r = impl_->push(BrowseCommand{std::move(type), std::move(tx)}); !r) return std::unexpected(r.error());
    return std::move(rx);
}

// Later calls find stopping set and do nothing, so the destructor can follow an explicit shutdown.
// The flag is set before the wake-up, so the woken loop is sure to see it.
void Daemon::shutdown() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->stopping = true;
    }
    impl_->notify();
}

}  // namespace tandemdesk::net::mdns
