// The diagnostics listener over real loopback sockets (its time limits on a manual
// clock), and the gathered report between two real cores: the peer's part, the
// 2-second time-out line, a replaced request, and the local-only report.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/service/diagnostics.hpp"
#include "app/service/diag_listener.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_util.hpp"
#include "support/core_mesh.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

// A port nothing listens on right now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A listener on the runtime and a stand-in core on a thread of its own, which answers
// each DiagReport as `answer` says (none: drops the reply unanswered).
struct Listener {
    explicit Listener(std::function<std::optional<std::string>(bool include_peers)> answer_with,
                      std::function<std::error_code()> accept_error = {})
        : answer(std::move(answer_with)) {
        auto [tx, rx] = rt::make_channel<CoreCommand>(k_command_queue);
        commands = std::move(rx);
        config.clock = &clock;
        config.accept_error = std::move(accept_error);
        port = free_port();
        task = runtime.spawn(run_diag_listener(port, std::move(tx), config), "diag");
        core = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                auto c = commands.blocking_recv_for(20ms);
                if (!c) continue;
                auto* diag = std::get_if<cmd::DiagReport>(&*c);
                if (!diag) continue;
                asked.push_back(diag->include_peers);
                if (auto text = answer(diag->include_peers)) {
                    (void)diag->reply.try_send(std::move(*text));
                } else if (keep_unanswered) {
                    kept.push_back(std::move(diag->reply));
                }
            }
        });
        EXPECT_TRUE(eventually([&] {
            const int fd = connect_to(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
    }
    ~Listener() {
        core.request_stop();
        core.join();
        runtime.shutdown();
    }

    std::string get(const std::string& request) {
        const int fd = connect_to(port);
        EXPECT_GE(fd, 0);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return read_all(fd);
    }

    rt::ManualClock clock;
    DiagListenerConfig config;
    std::function<std::optional<std::string>(bool)> answer;
    bool keep_unanswered = false;
    std::vector<bool> asked;  // the core thread's; read after the answer came
    std::vector<rt::Sender<std::string>> kept;
    rt::Receiver<CoreCommand> commands;
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    std::uint16_t port = 0;
    rt::TaskHandle task;
    std::jthread core;
};

TEST(DiagListener, AnswersByMethodAndTarget) {
    Listener l([](bool peers) { return std::optional<std::string>(peers ? "all — é\n" : "local only\n"); });
    const struct {
        std::string request;
        std::string status;
        std::string body;
    } cases[] = {
        {fmt::format("GET /dnd HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", l.port), "200 OK", "all — é\n"},
        {"GET /dnd?local=1 HTTP/1.1\r\n\r\n", "200 OK", "local only\n"},
        {"GET /dnd?verbose=1&local=1 HTTP/1.0\r\n\r\n", "200 OK", "local only\n"},
        {"GET /dnd?x HTTP/1.1\r\n\r\n", "200 OK", "all — é\n"},
        {"GET /dnd/ HTTP/1.1\r\n\r\n", "404 Not Found", "try /dnd (or /dnd?local=1)\n"},
        {"GET /dndx HTTP/1.1\r\n\r\n", "404 Not Found", "try /dnd (or /dnd?local=1)\n"},
        {"GET / HTTP/1.1\r\n\r\n", "404 Not Found", "try /dnd (or /dnd?local=1)\n"},
        {"GET", "404 Not Found", "try /dnd (or /dnd?local=1)\n"},
        {"POST /dnd HTTP/1.1\r\n\r\n", "405 Method Not Allowed", "GET only\n"},
        {"get /dnd HTTP/1.1\r\n\r\n", "405 Method Not Allowed", "GET only\n"},
        {"\xff\xfe /dnd", "405 Method Not Allowed", "GET only\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(l.get(c.request), diag_http_answer(c.status, c.body)) << c.request;
    }
    EXPECT_EQ(l.asked, (std::vector<bool>{true, false, false, true}));
    // The length counts bytes, not characters.
    EXPECT_NE(diag_http_answer("200 OK", "é").find("Content-Length: 2\r\nConnection: close\r\n\r\n"), std::string::npos);
}

// A web page whose name resolves to 127.0.0.1 reaches the listener with its own name
// as Host: only the loopback names get the report.
TEST(DiagListener, GivesTheReportOnlyToALoopbackHost) {
    Listener l([](bool) { return std::optional<std::string>("report\n"); });
    const auto port = l.port;
    const auto other_port = static_cast<std::uint16_t>(port ^ 1);
    const auto with = [](std::string head) { return "GET /dnd HTTP/1.1\r\n" + head + "\r\n"; };
    const struct {
        std::string request;
        bool served;
    } cases[] = {
        {with(fmt::format("Host: 127.0.0.1:{}\r\n", port)), true},
        {with(fmt::format("Host: LocalHost:{}\r\n", port)), true},
        {with("host:localhost\r\n"), true},
        {with("User-Agent: t\r\nHOST: \t127.0.0.1 \r\nAccept: */*\r\n"), true},
        {"GET /dnd HTTP/1.0\n\n", true},  // a whole head without Host: no browser sends that
        {with("X-Forwarded-Host: evil.example\r\n"), true},
        {with("Host: x\r\n"), false},
        {with(fmt::format("Host: rebind.example:{}\r\n", port)), false},
        {with("Host: localhost.evil.example\r\n"), false},
        {with(fmt::format("Host: 127.0.0.1.nip.io:{}\r\n", port)), false},
        {with(fmt::format("Host: localhost:{}\r\n", other_port)), false},
        {with("Host: localhost:\r\n"), false},
        {with("Host: localhost:80x\r\n"), false},
        {with("Host: \r\n"), false},
        {with("Host: localhost\r\nHost: evil.example\r\n"), false},
        {with("Host: localhost\r\nHost: localhost\r\n"), false},
        {"GET /dnd HTTP/1.1\r\nUser-Agent: t\r\n", false},  // cut before any Host
        {"GET /dnd", false},
    };
    std::size_t served = 0;
    for (const auto& c : cases) {
        const auto expected = c.served ? diag_http_answer("200 OK", "report\n")
                                       : diag_http_answer("403 Forbidden", "forbidden\n");
        EXPECT_EQ(l.get(c.request), expected) << c.request;
        served += c.served;
    }
    // A refused request never reached the core.
    EXPECT_EQ(l.asked.size(), served);
    // Other answers tell nothing, whatever the Host.
    EXPECT_EQ(l.get("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
              diag_http_answer("404 Not Found", "try /dnd (or /dnd?local=1)\n"));
    EXPECT_EQ(l.get("POST /dnd HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
              diag_http_answer("405 Method Not Allowed", "GET only\n"));
}

TEST(DiagListener, SilentClosingAndOversizedClients) {
    Listener l([](bool) { return std::optional<std::string>("r"); });
    // Says nothing: closed without an answer once the read limit passes.
    const int silent = connect_to(l.port);
    ASSERT_TRUE(eventually([&] { return l.clock.pending_timers() > 0; }));
    l.clock.advance(2s);
    EXPECT_EQ(read_all(silent), "");
    // Closes at once: nothing to answer, the listener goes on.
    ::close(connect_to(l.port));
    // Only the first 2,048 bytes are read: a target cut there is still just a target,
    // but the Host may lie beyond the cut, so no report goes out.
    std::string big = "GET /dnd?" + std::string(4000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    EXPECT_EQ(l.get(big), diag_http_answer("403 Forbidden", "forbidden\n"));
    // A head cut after its Host is answered.
    EXPECT_EQ(l.get("GET /dnd HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(4000, 'a') + "\r\n\r\n"),
              diag_http_answer("200 OK", "r"));
    EXPECT_EQ(l.get("GET /dnd HTTP/1.1\r\n\r\n"), diag_http_answer("200 OK", "r"));
}

TEST(DiagListener, CoreThatDoesNotAnswer) {
    Listener l([](bool) { return std::nullopt; });
    // A reply dropped unanswered: 504 at once.
    EXPECT_EQ(l.get("GET /dnd HTTP/1.1\r\n\r\n"), diag_http_answer("504 Gateway Timeout", "the core did not answer\n"));
    // A reply kept but never sent: 504 after 5 seconds.
    l.keep_unanswered = true;
    const int fd = connect_to(l.port);
    const std::string request = "GET /dnd HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(eventually([&] { return l.kept.size() == 1 && l.clock.pending_timers() > 0; }));
    l.clock.advance(4900ms);
    l.clock.advance(100ms);
    EXPECT_EQ(read_all(fd), diag_http_answer("504 Gateway Timeout", "the core did not answer\n"));
}

TEST(DiagListener, CoreGoneAndPortTaken) {
    rt::log::ScopedCapture logs;
    {
        Listener l([](bool) { return std::optional<std::string>("r"); });
        l.core.request_stop();
        l.core.join();
        l.commands = rt::Receiver<CoreCommand>();  // the core task has ended
        EXPECT_EQ(l.get("GET /dnd HTTP/1.1\r\n\r\n"), diag_http_answer("503 Service Unavailable", "core is shutting down\n"));
        l.core = std::jthread([] {});
    }
    // A port that stays taken: one warning, 21 tries, a second warning, no listener.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(holder, 1);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = ntohs(a.sin_port);
    rt::ManualClock clock;
    DiagListenerConfig config;
    config.clock = &clock;
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    auto [tx, rx] = rt::make_channel<CoreCommand>(k_command_queue);
    auto task = runtime.spawn(run_diag_listener(port, std::move(tx), config), "diag");
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; })) << i;
        clock.advance(3s);
    }
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    ::close(holder);
    std::vector<std::string> warnings;
    for (const auto& r : logs->records()) {
        if (r.level == rt::log::Level::Warn && r.target == "tandemdesk::diag_server") warnings.push_back(r.message);
    }
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with(fmt::format("diagnostics listener can't bind 127.0.0.1:{} yet (", port)));
    EXPECT_TRUE(warnings[0].ends_with(") — retrying"));
    EXPECT_EQ(warnings[1], fmt::format("diagnostics listener gave up on 127.0.0.1:{} after 21 tries", port));
    runtime.shutdown();
}

// Whether the listener closed this connection within a moment, without an answer.
bool closed_at_once(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2'000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

bool still_open(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) == 0;
}

// Twenty clients that connect and say nothing hold eight places; the rest are closed at
// once, and once the eight time out, the listener answers again.
TEST(DiagListener, ServesEightConnectionsAtOnce) {
    Listener l([](bool) { return std::optional<std::string>("r"); });
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(connect_to(l.port));
    for (int i = 0; i < 20; ++i) {
        if (i < 8) continue;
        EXPECT_TRUE(closed_at_once(idle[i])) << i;
    }
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(still_open(idle[i])) << i;
    // A twenty-first while the eight are held: closed too.
    const int late = connect_to(l.port);
    EXPECT_TRUE(closed_at_once(late));
    ::close(late);
    // The eight time out unanswered; their places serve new clients.
    ASSERT_TRUE(eventually([&] { return l.clock.pending_timers() == 8; }));
    l.clock.advance(2s);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(closed_at_once(idle[i])) << i;
    for (const int fd : idle) ::close(fd);
    EXPECT_EQ(l.get("GET /dnd HTTP/1.1\r\nHost: localhost\r\n\r\n"), diag_http_answer("200 OK", "r"));
    // Clients that close their end give their places back at once.
    std::vector<int> again;
    for (int i = 0; i < 8; ++i) again.push_back(connect_to(l.port));
    ASSERT_TRUE(eventually([&] { return l.clock.pending_timers() == 8; }));
    for (const int fd : again) ::close(fd);
    ASSERT_TRUE(eventually([&] { return l.clock.pending_timers() == 0; }));
    EXPECT_EQ(l.get("GET /dnd HTTP/1.1\r\nHost: localhost\r\n\r\n"), diag_http_answer("200 OK", "r"));
}

// Out of descriptors, accept fails (EMFILE): the listener waits and accepts again
// rather than ending for the rest of the run.
TEST(DiagListener, AnAcceptErrorIsRetriedAfterAPause) {
    rt::log::ScopedCapture logs;
    // The first two accepts fail.
    std::atomic<int> failures{2};
    Listener l([](bool) { return std::optional<std::string>("r"); }, [&failures] {
        if (failures.load() == 0) return std::error_code();
        --failures;
        return std::make_error_code(std::errc::too_many_files_open);
    });
    const std::string request = "GET /dnd HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const int waiting = connect_to(l.port);
    ::send(waiting, request.data(), request.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(eventually([&] { return l.clock.pending_timers() == 1; }));
    l.clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return failures.load() == 0 && l.clock.pending_timers() == 1; }));
    EXPECT_FALSE(l.task.is_finished());
    l.clock.advance(1s);
    EXPECT_EQ(read_all(waiting), diag_http_answer("200 OK", "r"));
    std::vector<std::string> warnings;
    for (const auto& r : logs->records()) {
        if (r.level == rt::log::Level::Warn && r.target == "tandemdesk::diag_server") warnings.push_back(r.message);
    }
    // One line for the run of failures.
    EXPECT_EQ(warnings, std::vector<std::string>{"diagnostics listener accept error: " +
                                                 std::make_error_code(std::errc::too_many_files_open).message() +
                                                 " — retrying"});
}

std::optional<std::string> ask(testing::Mesh& m, int core, bool include_peers, rt::Receiver<std::string>& rx) {
    auto [tx, r] = rt::make_channel<std::string>(1);
    rx = std::move(r);
    m.core(core).command(cmd::DiagReport{include_peers, std::move(tx)});
    m.settle();
    auto got = rx.try_recv();
    if (got) return std::move(*got);
    return std::nullopt;
}

TEST(DiagAcrossCores, GathersThePeersPartOrNamesItsSilence) {
    testing::Mesh m{2};
    m.link(0, 1);
    rt::Receiver<std::string> rx;
    auto both = ask(m, 0, true, rx);
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->starts_with("== local ==\nA (linux) v0.1.0\n"));
    const auto peer = fmt::format("\n== peer B ({}) ==\nB (linux) v0.1.0\n", m.id(1).to_string());
    EXPECT_NE(both->find(peer), std::string::npos) << *both;
    EXPECT_FALSE(m.core(0).state().service.pending_diag);

    // The local part alone asks nobody.
    m.wire(0, 1);
    auto local = ask(m, 0, false, rx);
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->starts_with("== local ==\n"));
    EXPECT_EQ(local->find("== peer"), std::string::npos);
    EXPECT_TRUE(testing::of<core::DiagRequest>(m.wire(0, 1)).empty());

    // B does not read: after two seconds the report names it.
    m.advance(1100ms);  // past the peer's once-a-second answer limit
    m.stall(0, 1);
    EXPECT_FALSE(ask(m, 0, true, rx));
    m.advance(1900ms);
    EXPECT_FALSE(rx.try_recv());
    m.advance(200ms);
    auto late = rx.try_recv();
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->ends_with(fmt::format("\n== peer {} — no DiagReply within 2s ==", m.id(1).to_string()))) << *late;
}

TEST(DiagAcrossCores, ASecondRequestReplacesTheFirst) {
    testing::Mesh m{2};
    m.link(0, 1);
    m.stall(0, 1);
    rt::Receiver<std::string> first;
    rt::Receiver<std::string> second;
    EXPECT_FALSE(ask(m, 0, true, first));
    EXPECT_FALSE(ask(m, 0, true, second));
    // The first reply closed unanswered: the listener's 504 "the core did not answer".
    auto closed = first.try_recv();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), rt::RecvError::closed);
    // The second is answered in full, by B's part or by the line for its silence (B
    // answers one request a second, and both reached it together).
    m.stall(0, 1, false);
    m.advance(2100ms);
    auto got = second.try_recv();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("== local ==\n"));
    const auto id = m.id(1).to_string();
    EXPECT_TRUE(got->find("== peer B (" + id + ") ==") != std::string::npos ||
                got->ends_with("== peer " + id + " — no DiagReply within 2s =="))
        << *got;
}

}  // namespace
}  // namespace tandemdesk::app
