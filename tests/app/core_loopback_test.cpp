// Real cores over real loopback sessions: pairing with the same code on both screens,
// simultaneous dials, a forged key, and the core against session_peer in another
// process, with Python's tomllib and msgpack reading what the core wrote and sent.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config_store.hpp"
#include "app/messages/core_command.hpp"
#include "core/layout.hpp"
#include "net/identity.hpp"
#include "support/core_harness.hpp"

// POSIX leaves this declaration to the program. PeerProcess passes it to posix_spawn, so the child
// runs with the same environment as the tests.
extern char** environ;

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;

// A core that listens on loopback, dials for real and writes config.toml to its folder.
struct LoopbackCore {
    CoreHarness h;

    // Anything the core should know from the outset, such as h.trusted, is filled in before this
    // call. The lambda below keeps a pointer to this object, so a LoopbackCore must stay where it
    // is while its core runs.
    void start(std::uint32_t rate_limit = 10) {
        auto s = h.services();
        s.listener.rate_limit = rate_limit;
        s.listen_host = "127.0.0.1";
        s.start_dial = nullptr;  // the real dialling task
        const auto path = h.dir() / "config.toml";
        // The config is recorded before it is written, so saved_configs also holds one whose write
        // failed. A serializing error goes back to the core and leaves the file on disk as it was.
        s.save_config = [this, path](const Config& c) -> std::expected<void, StoreError> {
            h.saved_configs.push_back(c);
            auto text = serialize_config(c);
            if (!text) return std::unexpected(text.error());
            return write_file_atomic(path, *text);
        };
        h.start(std::move(s));
    }

    std::uint16_t port() { return h.state().net.listener_port; }

    // Makes the other core known as discovery would.
    void sees(LoopbackCore& other) {
        net::DiscoveryEvent e;
        e.announcement.uuid = other.h.self();
        e.announcement.device_name = other.h.state().config().device_name;
        e.announcement.os = "linux";
        e.announcement.app_version = "0.1.0";
        // Read at the moment of the call, so the other core must have been started before it is
        // announced.
        e.announcement.session_port = other.port();
        e.addr = asio::ip::make_address("127.0.0.1");
        h.discovery.try_send(e);
        // Known before any command that needs it (the loop serves its sources in random order).
        h.run_until([&] { return find_device(h.state().net.devices, other.h.self()) != nullptr; });
    }
};

// Turns both cores by hand on one thread, since each waits for bytes the other sends. The limit
// runs on the real steady clock because the sockets are real. A predicate that stays false makes
// this a plain run of fixed length, which is how the simultaneous dial test lets things settle.
template <typename Pred>
bool run_both(LoopbackCore& a, LoopbackCore& b, Pred done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        a.h.turn();
        b.h.turn();
        if (done()) return true;
    }
    return done();
}

// The same with no time limit, for the soak test: how long each step takes follows the
// machine's load, and a step that never comes is left to the test's own time-out.
template <typename Pred>
void run_both_until(LoopbackCore& a, LoopbackCore& b, Pred done) {
    // Checked before the first turn, unlike in run_both, so a condition that already holds costs
    // no turn.
    while (!done()) {
        a.h.turn();
        b.h.turn();
    }
}

// Gives a copy of the oldest request still in ui_log. The log keeps growing, so a second request
// stays hidden behind the first until the log is cleared.
std::optional<ui::PairRequest> pair_request(CoreHarness& h) {
    for (const auto& e : h.ui_log) {
        if (auto* p = std::get_if<ui::PairRequest>(&e)) return *p;
    }
    return std::nullopt;
}

// Runs python3 with a script and its arguments; its standard output.
std::string python(const std::string& script, const std::vector<std::string>& args) {
    // The script and its arguments reach the shell inside single quotes, which keeps newlines,
    // spaces and dollar signs intact. Neither may contain a single quote itself, which is why the
    // scripts in these tests use double quotes throughout.
    std::string command = "/usr/bin/python3 -c '" + script + "'";
    for (const auto& a : args) command += " '" + a + "'";
    std::string out;
    // Standard error is not captured and shows up in the test's own output. A script that fails
    // therefore yields empty or partial text, and the comparison in the calling test fails.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The iterator opens a descriptor of its own to read the folder, and that one is counted too. It
// adds the same amount to both readings, so comparing two results stays fair.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Only b learns of a through discovery, so b has to be the dialler and a meets b through the
// incoming connection. Both users must then accept before the test expects a session on either
// side.
TEST(CoreLoopback, TwoCoresPairWithTheSameCodeAndPlaceEachOther) {
    LoopbackCore a;
    LoopbackCore b;
    a.start();
    b.start();
    ASSERT_NE(a.port(), 0);
    b.sees(a);
    b.h.command(cmd::Connect{a.h.self()});
    ASSERT_TRUE(run_both(a, b, [&] { return pair_request(a.h) && pair_request(b.h); }));
    const auto code_a = pair_request(a.h)->code;
    const auto code_b = pair_request(b.h)->code;
    EXPECT_EQ(code_a, code_b);
    // Twelve bytes make 24 hex digits; in six groups of four with five dashes between them that is
    // 24 + 5 = 29 characters.
    EXPECT_EQ(code_a.size(), 29u);

    // Read before the devices are trusted, because accepting b is what adds its place and raises
    // the revision.
    const auto revision = a.h.state().config().layout.revision;
    a.h.command(cmd::TrustDevice{b.h.self(), true});
    b.h.command(cmd::TrustDevice{a.h.self(), true});
    ASSERT_TRUE(run_both(a, b, [&] { return a.h.state().sessions.size() == 1 && b.h.state().sessions.size() == 1; }));
    // The trusted entry holds the key as hex text, so the raw key has to be encoded before the two
    // can be compared.
    EXPECT_EQ(a.h.state().pairing.trusted.get(b.h.self())->public_key, net::hex_encode(b.h.public_key()));
    EXPECT_EQ(a.h.state().config().layout.revision, revision + 1);

    // Python's own TOML reader sees the new place beside this computer's.
    const std::string script = R"PY(
import sys, tomllib
doc = tomllib.load(open(sys.argv[1], "rb"))
lay = doc["layout"]
places = lay["places"]
own, new = places[sys.argv[2]], places[sys.argv[3]]
touch = (abs(new["x"] - (own["x"] + own["w"])) <= 1 or abs(own["x"] - (new["x"] + new["w"])) <= 1
         or abs(new["y"] - (own["y"] + own["h"])) <= 1 or abs(own["y"] - (new["y"] + new["h"])) <= 1)
print(lay["revision"], new["w"], new["h"], touch)
)PY";
    const auto seen = python(script, {(a.h.dir() / "config.toml").string(), a.h.self().to_string(), b.h.self().to_string()});
    // Sizes print with a decimal point because the file stores them as TOML floats, which tomllib
    // turns into Python floats. The final True means that at least one pair of facing edges lies
    // within one unit.
    EXPECT_EQ(seen, fmt::format("{} 1920.0 1080.0 True", revision + 1));
}

TEST(CoreLoopback, SimultaneousDialsLeaveTheSessionTheSmallerIdDialled) {
    LoopbackCore a;
    LoopbackCore b;
    // Each side already holds the other's real key, so neither dial stops at a pairing question
    // and the two connections can compete directly.
    a.h.trusted[b.h.self()] = TrustedDevice{"B", net::hex_encode(b.h.public_key()), 1};
    b.h.trusted[a.h.self()] = TrustedDevice{"A", net::hex_encode(a.h.public_key()), 1};
    a.start();
    b.start();
    a.sees(b);
    b.sees(a);
    a.h.command(cmd::Connect{b.h.self()});
    b.h.command(cmd::Connect{a.h.self()});
    ASSERT_TRUE(run_both(a, b, [&] { return a.h.state().sessions.size() == 1 && b.h.state().sessions.size() == 1; }));
    // Let the losing connections end on both sides.
    run_both(a, b, [] { return false; }, 1500ms);
    // Checked again after the extra 1.5 s, since a count of one may have been seen while the
    // second connection was still under way. Ending the loser must not take the surviving session
    // with it.
    ASSERT_EQ(a.h.state().sessions.size(), 1u);
    ASSERT_EQ(b.h.state().sessions.size(), 1u);
    // Both sides compare the same two ids and so reach the same verdict without asking each other.
    // If a's bytes are lower, a's session says it was initiated here and b's says it was not; with
    // b lower the two flags swap.
    const bool a_lower = a.h.self().bytes < b.h.self().bytes;
    EXPECT_EQ(a.h.state().sessions.begin()->second.initiated_by_us, a_lower);
    EXPECT_EQ(b.h.state().sessions.begin()->second.initiated_by_us, !a_lower);
}

TEST(CoreLoopback, AForgedKeyIsRefusedWithTheImpersonationText) {
    LoopbackCore a;
    LoopbackCore b;
    // Well-formed hex of the right length, but not a's key. The entry is therefore accepted as a
    // trusted device and the mismatch shows up when a presents its real key.
    b.h.trusted[a.h.self()] = TrustedDevice{"A", std::string(64, '7'), 1};
    a.start();
    b.start();
    b.sees(a);
    b.h.command(cmd::Connect{a.h.self()});
    // The expected name comes from a's config, the same value that sees() announces to b.
    const std::string text = fmt::format(
        "'{}' presented a different identity key than when it was trusted — possible impersonation. Connection "
        "rejected.",
        a.h.state().config().device_name);
    const bool refused = run_both(a, b, [&] {
        return std::ranges::any_of(b.h.ui_log, [&](const UiEvent& e) {
            const auto* err = std::get_if<ui::Error>(&e);
            return err && err->text == text;
        });
    });
    // Both logs are printed before the assertion below ends the test, since the harnesses and
    // their records go away with it.
    if (!refused) {
        for (const auto& r : b.h.logs.sink().records()) std::fprintf(stderr, "B %s\n", rt::log::format_record(r).c_str());
        for (const auto& r : a.h.logs.sink().records()) std::fprintf(stderr, "A %s\n", rt::log::format_record(r).c_str());
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(b.h.state().sessions.empty());
    // A refused key must not replace the stored one, or the next attempt with it would pass as
    // trusted.
    EXPECT_EQ(b.h.state().pairing.trusted.get(a.h.self())->public_key, std::string(64, '7'));
}

// One core lives through all 500 rounds while its partner is built anew in each, so anything a
// fails to close adds up and shows in the final count.
TEST(CoreLoopback, RepeatedPairDeclineAndEvictLeavesNoDescriptorBehind) {
    LoopbackCore a;
    a.start(1000);  // one address dials 500 times
    // Taken once a is listening, so the descriptors a needs for itself are part of the baseline.
    const auto start_fds = open_descriptors();
    for (int i = 0; i < 500; ++i) {
        LoopbackCore b;
        b.start();
        b.sees(a);
        b.h.command(cmd::Connect{a.h.self()});
        run_both_until(a, b, [&] { return a.h.state().pairing.pending.size() == 1; });
        // Even rounds end with the user's refusal and odd ones by letting time run out, so both
        // ways of dropping a pending pairing are used 250 times.
        if (i % 2 == 0) {
            a.h.command(cmd::TrustDevice{b.h.self(), false});
        } else {
            a.h.advance(94s, 3s);  // evicted by the housekeeping tick
        }
        run_both_until(a, b, [&] { return a.h.state().pairing.pending.empty(); });
        // b shuts down in an orderly way before it is destroyed. Both cores keep turning
        // meanwhile, so a can notice the connection ending.
        b.h.command(cmd::Quit{});
        run_both_until(a, b, [&] { return b.h.finished(); });
        a.h.ui_log.clear();
    }
    // A descriptor left behind never closes; those still closing do so in milliseconds.
    ASSERT_TRUE(a.h.run_until([&] { return open_descriptors() <= start_fds; }, 30s))
        << open_descriptors() << " descriptors against " << start_fds;
}

// session_peer in its own process, reading its JSON lines.
class PeerProcess {
public:
    // On any failure pid_ stays or becomes -1 and started() is false. The arguments are taken by
    // value because argv points into these strings, which must live until posix_spawn returns.
    explicit PeerProcess(std::vector<std::string> args) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. Without it the child would
        // hold the write end of its own input and could never see end of file there. The copies
        // made by dup2 lose the flag, so descriptors 0 and 1 survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so the first argument has to be a path to the
        // executable.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    }
    ~PeerProcess() {
        if (stdin_ >= 0) ::close(stdin_);
        // The guard matters: kill with a pid of -1 would signal every process the user may signal.
        // Waiting afterwards reaps the child, so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    bool started() const { return pid_ > 0; }

    // The lines read so far, parsed.
    std::vector<nlohmann::json> lines() {
        char buffer[4096];
        for (;;) {
            const auto n = ::read(stdout_, buffer, sizeof buffer);
            // Zero or less covers both end of file and a pipe that is empty for now. The
            // descriptor is non-blocking, so polling here does not hold up the core that shares
            // this thread.
            if (n <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        // Only complete lines are parsed. If one read ends halfway through a line, that half stays
        // in pending_ and is finished by a later call.
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            // With exceptions turned off, a line that is not JSON becomes a discarded value, which
            // first() skips because it is not an object.
            parsed_.push_back(nlohmann::json::parse(pending_.substr(0, nl), nullptr, false));
            pending_.erase(0, nl + 1);
        }
        return parsed_;
    }
    // An empty packet name matches any packet. Each call reads new output and then searches from
    // the oldest line, so once a match is found, later calls give the same one.
    std::optional<nlohmann::json> first(std::string_view kind, std::string_view packet = {}) {
        for (const auto& j : lines()) {
            if (!j.is_object() || j.value("event", "") != kind) continue;
            if (!packet.empty() && j.value("kind", "") != packet) continue;
            return j;
        }
        return std::nullopt;
    }

private:
    // Here and in the two descriptors below, -1 means not opened, which is what started() and the
    // destructor test for.
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
    std::vector<nlohmann::json> parsed_;
};

TEST(CoreLoopback, AgainstSessionPeerTheCodeIsItsHandshakeHashAndItGetsTheArrangement) {
    LoopbackCore a;
    a.start();
    const auto peer_dir = a.h.dir() / "peer";
    std::filesystem::create_directories(peer_dir);
    // session_peer is built beside the test executables.
    const auto bin = std::getenv("TD_BIN_DIR") ? std::filesystem::path(std::getenv("TD_BIN_DIR"))
                                               : std::filesystem::read_symlink("/proc/self/exe").parent_path();
    PeerProcess peer(std::vector<std::string>{(bin / "session_peer").string(), "--config-dir", peer_dir.string(), "dial",
                                              fmt::format("127.0.0.1:{}", a.port()), "--expect", a.h.self().to_string()});
    ASSERT_TRUE(peer.started());
    // The peer's output is read inside the predicate, so its lines are collected between turns of
    // the core it is talking to.
    ASSERT_TRUE(a.h.run_until([&] { return pair_request(a.h) && peer.first("session_up"); }));
    const auto up = *peer.first("session_up");
    // Rebuilds the code outside the core: the first 12 bytes of the hash, in upper-case hex, cut
    // into groups of four. Bytes 0a 1b at the start would give a first group of 0A1B.
    const std::string group = R"PY(
import sys
h = bytes.fromhex(sys.argv[1])[:12].hex().upper()
print("-".join(h[i:i + 4] for i in range(0, 24, 4)))
)PY";
    EXPECT_EQ(pair_request(a.h)->code, python(group, {up.at("handshake_hash").get<std::string>()}));

    // The peer's id is not known to the test beforehand, so it is taken from the request the core
    // showed.
    a.h.command(cmd::TrustDevice{pair_request(a.h)->device.uuid, true});
    ASSERT_TRUE(a.h.run_until([&] { return peer.first("packet", "DesktopChanged") && peer.first("packet", "LayoutSync"); }));
    const std::string decode = R"PY(
import sys, msgpack
d = msgpack.unpackb(bytes.fromhex(sys.argv[1]), raw=False)
print(d)
)PY";
    const auto desktop = python(decode, {peer.first("packet", "DesktopChanged")->at("hex").get<std::string>()});
    // The text is Python's printed form of a map with one entry, from the packet's name to the
    // list of its fields. The single field is itself a pair, hence the doubled brackets.
    EXPECT_EQ(desktop, "{'DesktopChanged': [[1920, 1080]]}");
    const auto layout = python(decode, {peer.first("packet", "LayoutSync")->at("hex").get<std::string>()});
    // The doubled braces are fmt's way of writing one literal brace. The revision is the first
    // field, so matching the start of the text is enough to check it.
    EXPECT_TRUE(layout.starts_with(fmt::format("{{'LayoutSync': [{}, ", a.h.state().config().layout.revision))) << layout;
    EXPECT_NE(layout.find("1920.0, 1080.0"), std::string::npos) << layout;
}

}  // namespace
}  // namespace tandemdesk::app
