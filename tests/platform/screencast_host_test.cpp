// The screen-cast host's start-up handshake and shutdown with scripted portal and capture
// threads: what reaches the capture, the refusals and their order, every way a start can
// fail (each leaving no thread behind), the bounded and abandonable waits, the placement,
// and the cells that outlive a start.

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/video/screencast_host.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How each scripted thread answers one of its handoffs.
enum class Answer { Send, Error, Close, Never };

// What the two fake threads do in one start, listed in the order of the handshake. The defaults
// give a start that succeeds. For `loop` and `size`, Error acts like Send, since those two
// handoffs are not scripted to carry an error.
struct Script {
    Answer portal = Answer::Send;
    Answer setup = Answer::Send;
    Answer loop = Answer::Send;
    Answer size = Answer::Send;
    NegotiatedSize negotiated{1920, 1080};
    std::string error_text = "scripted failure";
    // Unlike the answers above, which each thread copies when it begins, this is read at the
    // moment of placement.
    std::optional<std::string> place_error;
};

// What one capture thread was given. The cells are shared pointers, so a test can go on watching
// the flags of a run after its thread has ended.
struct CaptureSeen {
    ExtendHostConfig host;
    std::uint32_t node_id = 0;
    bool cursor_as_meta = false;
    HostCells cells;
    std::chrono::milliseconds negotiation_timeout{0};
    ino_t remote_inode = 0;
};

struct PortalSeen {
    std::uint32_t cursor_mode = 0;
    std::chrono::milliseconds call_timeout{0};
    std::chrono::milliseconds start_timeout{0};
};

// Descriptor numbers are reused, but the inode identifies the socket itself, so it can prove that
// the capture got the very socket the portal sent. 0 means fstat failed, which the test rules out
// before comparing.
ino_t inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Both fake threads give up on their own after this, so a host that forgets to stop one
// shows as a slow test instead of a hung one.
constexpr auto k_fake_patience = 10s;

// Stands in for the portal and capture threads and records what the host does to them. The mutex
// guards the script and the lists; the two running flags are atomic because they are read without
// it. It must be owned by a shared_ptr, since parts() hands out references to itself.
struct Rig : std::enable_shared_from_this<Rig> {
    std::mutex mutex;
    std::condition_variable cv;
    Script script;
    std::vector<PortalSeen> portals;
    std::vector<CaptureSeen> captures;
    std::vector<std::tuple<core::Edge, std::int32_t, std::int32_t>> placements;
    std::vector<std::string> events;
    std::vector<ino_t> streamed_inodes;
    // Once each copy of the other end is closed, reading from this one gives end-of-file. That is
    // how a test sees that a failed start has let go of the remote.
    rt::UniqueFd peer;  // the other end of the last stream's remote
    std::atomic<bool> portal_running{false};
    std::atomic<bool> capture_running{false};

    // Takes the mutex itself, so it must not be called with the mutex held.
    void event(std::string what) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(what));
    }
    Script current() {
        std::lock_guard lock(mutex);
        return script;
    }

    // The handle the fake capture gives the host for ending its loop. It refers to the rig without
    // owning it, which works because the function objects from parts() keep the rig alive while a
    // thread runs.
    class FakeLoopStop final : public LoopStop {
    public:
        FakeLoopStop(Rig& rig, std::shared_ptr<std::atomic<bool>> stop) : rig_(rig), stop_(std::move(stop)) {}
        void send() override {
            std::lock_guard lock(rig_.mutex);
            // Pushed directly and not through event(), because the lock is already held here. The
            // text records whether the host had set the stop flag before it sent the message.
            rig_.events.push_back(stop_->load() ? "loop stop after stop flag" : "loop stop before stop flag");
            fired_ = true;
            rig_.cv.notify_all();
        }
        bool wait_fired() {
            std::unique_lock lock(rig_.mutex);
            // The predicate makes the order harmless: a send() that came before this wait is seen
            // at once. Without it that notification would be lost and the wait would run its full
            // 10 s.
            return rig_.cv.wait_for(lock, k_fake_patience, [&] { return fired_; });
        }

    private:
        Rig& rig_;
        std::shared_ptr<std::atomic<bool>> stop_;
        bool fired_ = false;
    };

    void run_portal(PortalThreadInput in) {
        portal_running = true;
        const Script s = current();
        {
            std::lock_guard lock(mutex);
            // Recorded before anything is answered, so a test can read the entry as soon as
            // start() has returned.
            portals.push_back({in.cursor_mode, in.options.call_timeout, in.options.start_timeout});
        }
        switch (s.portal) {
            case Answer::Send: {
                int fds[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
                {
                    std::lock_guard lock(mutex);
                    streamed_inodes.push_back(inode_of(fds[0]));
                    peer = rt::UniqueFd(fds[1]);
                }
                // Ownership of this end moves with the reply to the host, and from there to the
                // capture. The node id 77 is checked again on the capture side.
                in.reply.send(PortalStream{77, rt::UniqueFd(fds[0])});
                break;
            }
            case Answer::Error:
                in.reply.send(s.error_text);
                portal_running = false;
                return;
            // Returning without a reply destroys the sender, which the host sees as a thread that
            // died. This path and the error path record no event, because the host did not have to
            // stop the thread.
            case Answer::Close:
                portal_running = false;
                return;
            case Answer::Never:
                break;
        }
        // The portal thread stays alive after sending its stream until it is told to stop. The
        // deadline applies only if the host forgets to tell it.
        in.stop.wait_until(Clock::now() + k_fake_patience);
        // The text depends on the capture's flag, so the event list shows whether the capture was
        // really finished when the portal was stopped.
        event(capture_running ? "portal stopped, capture alive" : "portal stopped, capture gone");
        portal_running = false;
    }

    // Only the stop flag ends a capture that has not answered yet.
    static void wait_stop_flag(const std::atomic<bool>& stop) {
        const auto until = Clock::now() + k_fake_patience;
        while (!stop.load() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    }

    void run_capture(CaptureConfig c) {
        capture_running = true;
        // Runs on each return path below. The event comes before the flag, so whoever sees the
        // flag false can rely on "capture ended" already being in the list.
        struct Ended {
            Rig& rig;
            ~Ended() {
                rig.event("capture ended");
                rig.capture_running = false;
            }
        } ended{*this};
        const Script s = current();
        {
            std::lock_guard lock(mutex);
            captures.push_back(
                {c.host, c.node_id, c.cursor_as_meta, c.cells, c.negotiation_timeout, inode_of(c.remote.get())});
        }
        switch (s.setup) {
            case Answer::Send: c.setup_reply.send(SetupResult{}); break;
            case Answer::Error: c.setup_reply.send(s.error_text); return;
            case Answer::Close: return;
            // No stop handle has been handed over at this point, so the host has only the stop
            // flag to end this thread with.
            case Answer::Never: wait_stop_flag(*c.cells.stop); return;
        }
        auto loop_stop = std::make_shared<FakeLoopStop>(*this, c.cells.stop);
        switch (s.loop) {
            case Answer::Send:
            case Answer::Error: c.stop_sender_reply.send(loop_stop); break;
            case Answer::Close: return;
            case Answer::Never: wait_stop_flag(*c.cells.stop); return;
        }
        switch (s.size) {
            case Answer::Send:
            case Answer::Error: c.size_reply.send(s.negotiated); break;
            // Drops the sender while the thread goes on, so the host sees the size handoff closed
            // with a capture that is still running. Returning would end the capture as well.
            case Answer::Close: c.size_reply = {}; break;
            case Answer::Never: break;
        }
        // Like the PipeWire loop: only a loop-stop message ends it. The pause makes a
        // portal closed before this thread was joined visible.
        loop_stop->wait_fired();
        std::this_thread::sleep_for(50ms);
    }

    HostParts parts() {
        HostParts p;
        // Each function object below holds a reference to the rig, so the rig lives at least as
        // long as any copy of these parts.
        auto self = shared_from_this();
        p.run_portal = [self](PortalThreadInput in) { self->run_portal(std::move(in)); };
        p.run_capture = [self](CaptureConfig c) { self->run_capture(std::move(c)); };
        p.place = [self](core::Edge edge, std::int32_t w, std::int32_t h) -> std::expected<void, std::string> {
            std::lock_guard lock(self->mutex);
            // Recorded even when the script makes the placement fail, so a test can tell a failed
            // placement from one that was not tried.
            self->placements.emplace_back(edge, w, h);
            if (self->script.place_error) return std::unexpected(*self->script.place_error);
            return {};
        };
        // Short, so failing starts end quickly, and different from each other, so a swapped pair
        // would show on the portal side.
        p.portal.call_timeout = 20ms;
        p.portal.start_timeout = 60ms;
        p.setup_timeout = 300ms;
        p.placement_wait = 300ms;
        // An unusual value that the fake capture only records. It shows that the setting arrives
        // unchanged, and no fake waits for it.
        p.negotiation_timeout = 1234ms;
        return p;
    }
};

// Reads the name of each thread in this process from /proc. A thread that ends between the listing
// and the read gives an empty name but still counts towards the size.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::size_t count_pipeline(const std::vector<std::string>& names) {
    std::size_t n = 0;
    // Compares whole names, which works because Linux keeps up to 15 characters of a thread name
    // and "extend-capture" has 14.
    for (const auto& t : names) n += t == "extend-portal" || t == "extend-capture" ? 1 : 0;
    return n;
}

std::size_t count_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& t : thread_names()) n += t == name ? 1 : 0;
    return n;
}

// Puts the variable back when the test ends, so the order of the tests does not matter. An empty
// `saved_` means the variable was unset before, which is not the same as set to an empty string.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : name_(name) {
        // Copies the text, because the pointer from getenv may no longer be valid after a later
        // setenv.
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    void set(const char* value) const { ::setenv(name_, value, 1); }
    void unset() const { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Holds the rig, the parts made from it and the environment. Tests adjust the script and the parts
// first and then call make_host(), so the host is built with the changed values.
class ScreenCastHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Gives each test the same starting point whatever desktop it runs on: a Wayland session
        // is present and the cursor setting is at its default.
        wayland_.set("wayland-test");
        cursor_.unset();
        // Taken before any host exists, so threads that belong to the test process itself do not
        // count as left over.
        baseline_ = thread_names().size();
    }

    std::unique_ptr<ExtendHost> make_host(std::function<bool()> abandoned = {}) {
        return make_screencast_host(ExtendHostOptions{std::move(abandoned)}, parts);
    }

    // A mode that passes the checks made before a start. Without an edge no placement takes place,
    // so a test that wants one has to name an edge.
    static ExtendHostConfig mode(std::optional<core::Edge> edge = std::nullopt) {
        ExtendHostConfig c;
        c.width_px = 1920;
        c.height_px = 1080;
        c.refresh_mhz = 60'000;
        c.scale_milli = 1'000;
        c.bitrate_bps = 8'000'000;
        c.serial = 7;
        c.place_edge = edge;
        return c;
    }

    // A joined thread's task entry can outlive the join by a moment of kernel clean-up;
    // a thread left running stays for seconds (the fakes' patience).
    void expect_no_pipeline_threads() {
        auto names = thread_names();
        const auto until = Clock::now() + 250ms;
        while ((names.size() > baseline_ || count_pipeline(names) > 0) && Clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            names = thread_names();
        }
        for (const auto& n : names) {
            EXPECT_NE(n, "extend-portal");
            EXPECT_NE(n, "extend-capture");
        }
        EXPECT_LE(names.size(), baseline_);
        EXPECT_FALSE(rig->portal_running);
        EXPECT_FALSE(rig->capture_running);
    }

    std::vector<std::string> events() {
        std::lock_guard lock(rig->mutex);
        return rig->events;
    }

    ScopedEnv wayland_{"WAYLAND_DISPLAY"};
    ScopedEnv cursor_{"TANDEMDESK_EXTEND_CURSOR"};
    std::shared_ptr<Rig> rig = std::make_shared<Rig>();
    // Built from the rig, so it has to be declared after it.
    HostParts parts = rig->parts();
    std::size_t baseline_ = 0;
};

std::chrono::milliseconds since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

TEST_F(ScreenCastHostTest, StartHandsTheCaptureTheStreamTheConfigAndFreshCells) {
    auto host = make_host();
    auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
    host->replace_shared_cell(backlog);
    const auto config = mode();
    ASSERT_TRUE(host->start(config, [](HostEvent) {}).has_value());

    EXPECT_EQ(count_named("extend-portal"), 1u);
    EXPECT_EQ(count_named("extend-capture"), 1u);
    {
        // The lock is released before shutdown(). The fakes need the same mutex to record their
        // end, so holding it across the shutdown would block it.
        std::lock_guard lock(rig->mutex);
        ASSERT_EQ(rig->portals.size(), 1u);
        EXPECT_EQ(rig->portals[0].cursor_mode, 4u);
        EXPECT_EQ(rig->portals[0].call_timeout, 20ms);
        EXPECT_EQ(rig->portals[0].start_timeout, 60ms);
        ASSERT_EQ(rig->captures.size(), 1u);
        const auto& seen = rig->captures[0];
        EXPECT_EQ(seen.host, config);
        EXPECT_EQ(seen.node_id, 77u);
        ASSERT_EQ(rig->streamed_inodes.size(), 1u);
        EXPECT_NE(seen.remote_inode, 0u);
        EXPECT_EQ(seen.remote_inode, rig->streamed_inodes[0]);
        EXPECT_TRUE(seen.cursor_as_meta);
        EXPECT_EQ(seen.negotiation_timeout, 1234ms);
        ASSERT_TRUE(seen.cells.force_idr && seen.cells.stop && seen.cells.target_bitrate);
        // Set from the beginning, so the first frame is already asked to be a keyframe.
        EXPECT_TRUE(seen.cells.force_idr->load());
        EXPECT_FALSE(seen.cells.stop->load());
        EXPECT_EQ(seen.cells.wire_backlog, backlog);
        // Zero because set_target_bitrate() was not called, even though the config carries a
        // bitrate of 8,000,000. The cell holds only what was requested through that method.
        EXPECT_EQ(seen.cells.target_bitrate->load(), 0u);
        EXPECT_TRUE(rig->placements.empty());
    }
    host->shutdown();
    expect_no_pipeline_threads();
}

TEST_F(ScreenCastHostTest, ShutdownEndsTheCaptureBeforeThePortalAndJoinsBoth) {
    auto host = make_host();
    ASSERT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
    // Keeps the first run's flag alive beyond that run, both to see it set and to compare it with
    // the flag of the second run.
    const auto stop = rig->captures.at(0).cells.stop;

    host->shutdown();
    EXPECT_TRUE(stop->load());
    // Three rules in one list: the stop flag is set before the loop is woken, the capture is
    // stopped first, and the portal is stopped only once the capture is gone.
    EXPECT_EQ(events(), (std::vector<std::string>{"loop stop after stop flag", "capture ended",
                                                  "portal stopped, capture gone"}));
    expect_no_pipeline_threads();

    host->shutdown();  // idle: nothing more happens
    EXPECT_EQ(events().size(), 3u);

    // Idle again: a second start runs with fresh threads and cells.
    ASSERT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
    EXPECT_EQ(count_named("extend-capture"), 1u);
    ASSERT_EQ(rig->captures.size(), 2u);
    // The old flag is still true at this point. Had it been reused, the second capture would see a
    // stop request as soon as it began.
    EXPECT_NE(rig->captures[1].cells.stop, stop);
    EXPECT_FALSE(rig->captures[1].cells.stop->load());
    host->shutdown();
    expect_no_pipeline_threads();
}

TEST_F(ScreenCastHostTest, ReleasingARunningHostShutsItDown) {
    auto host = make_host();
    ASSERT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
    host.reset();
    EXPECT_EQ(events(), (std::vector<std::string>{"loop stop after stop flag", "capture ended",
                                                  "portal stopped, capture gone"}));
    expect_no_pipeline_threads();
}

struct RefusalCase {
    const char* name;
    bool hevc;
    bool wayland;
    std::uint32_t width;
    std::uint32_t height;
    PlatformError expected;
};

TEST_F(ScreenCastHostTest, RefusalsComeInOrderAndStartNothing) {
    const auto wayland_text = "extend hosting needs a Wayland session (GNOME 44+ or Plasma 6)";
    // The first two cases are wrong in several ways at once, and the expected error shows which
    // check comes first. The first has the wrong codec, no Wayland and an unusable mode, and only
    // the codec is named.
    const RefusalCase cases[] = {
        {"hevc before all", true, false, 1921, 0, PlatformError::unsupported("only H.264 is wired up in 17.2")},
        {"wayland before the mode", false, false, 1921, 1080, PlatformError::unsupported(wayland_text)},
        {"odd width", false, true, 1921, 1080, PlatformError::api("unusable receiver mode 1921x1080")},
        {"zero width", false, true, 0, 1080, PlatformError::api("unusable receiver mode 0x1080")},
        {"odd height", false, true, 1920, 1081, PlatformError::api("unusable receiver mode 1920x1081")},
        {"zero height", false, true, 1920, 0, PlatformError::api("unusable receiver mode 1920x0")},
    };
    auto host = make_host();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wayland) {
            wayland_.set("wayland-test");
        } else {
            wayland_.unset();
        }
        auto config = mode();
        config.hevc = c.hevc;
        config.width_px = c.width;
        config.height_px = c.height;
        const auto r = host->start(config, [](HostEvent) {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
    // No portal thread ran for any of the six cases: the checks all come before the first thread,
    // so the user sees no dialog for a start that cannot work.
    EXPECT_TRUE(rig->portals.empty());
    EXPECT_TRUE(rig->captures.empty());
    expect_no_pipeline_threads();
}

TEST_F(ScreenCastHostTest, AnEmptyWaylandDisplayPasses) {
    // The variable is present but empty. Only a missing one is refused, unlike the unset variable
    // in the test above.
    wayland_.set("");
    auto host = make_host();
    EXPECT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
    host->shutdown();
    expect_no_pipeline_threads();
}

TEST_F(ScreenCastHostTest, AStartWhileRunningIsRefusedFirstAndTouchesNothing) {
    auto host = make_host();
    ASSERT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
    auto config = mode();
    // The codec and the odd width would each be refused on their own. Getting the "already
    // running" error shows that this check comes before both.
    config.hevc = true;
    config.width_px = 3;
    const auto r = host->start(config, [](HostEvent) {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PlatformError::api("an extend host is already running"));
    EXPECT_EQ(rig->portals.size(), 1u);
    EXPECT_EQ(rig->captures.size(), 1u);
    EXPECT_TRUE(rig->capture_running);
    EXPECT_FALSE(rig->captures[0].cells.stop->load());
    EXPECT_TRUE(events().empty());
    host->shutdown();
    expect_no_pipeline_threads();
}

TEST_F(ScreenCastHostTest, OnlyTheExactWordEmbeddedEmbedsTheCursor) {
    struct Case {
        std::optional<const char*> value;
        std::uint32_t mode;
        bool meta;
    };
    // The two expected values go together: mode 2 means the cursor is not taken as metadata, mode
    // 4 that it is. Different case or a stray space gives the default, since the value is neither
    // trimmed nor folded.
    const Case cases[] = {
        {std::nullopt, 4, true}, {"embedded", 2, false},  {"Embedded", 4, true},
        {" embedded", 4, true},  {"embedded ", 4, true}, {"", 4, true},
    };
    // One host serves all the cases, which shows that the variable is read at each start and not
    // once when the host is built.
    auto host = make_host();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.value ? std::string("\"") + *c.value + "\"" : std::string("unset"));
        if (c.value) {
            cursor_.set(*c.value);
        } else {
            cursor_.unset();
        }
        ASSERT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
        host->shutdown();
        ASSERT_EQ(rig->portals.size(), i + 1);
        EXPECT_EQ(rig->portals[i].cursor_mode, c.mode);
        EXPECT_EQ(rig->captures.at(i).cursor_as_meta, c.meta);
    }
}

struct FailureCase {
    const char* name;
    Answer portal, setup, loop;
    std::string text;
};

// The cases follow the handshake and break it one handoff later each time, by an error, a dropped
// sender or silence. Silence after the stream is sent runs into the 300 ms set-up bound.
TEST_F(ScreenCastHostTest, EveryFailedStartSaysWhyAndLeavesNothingRunning) {
    const FailureCase cases[] = {
        {"portal error", Answer::Error, Answer::Send, Answer::Send, "scripted failure"},
        {"portal died", Answer::Close, Answer::Send, Answer::Send, "the portal thread died"},
        {"set-up error", Answer::Send, Answer::Error, Answer::Send, "scripted failure"},
        {"capture died", Answer::Send, Answer::Close, Answer::Send, "the capture thread died"},
        {"set-up too slow", Answer::Send, Answer::Never, Answer::Send, "the capture set-up did not finish in time"},
        {"loop died", Answer::Send, Answer::Send, Answer::Close, "the capture loop died at startup"},
        {"loop too slow", Answer::Send, Answer::Send, Answer::Never, "the capture loop did not start in time"},
    };
    auto host = make_host();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(rig->mutex);
            rig->script = Script{};
            rig->script.portal = c.portal;
            rig->script.setup = c.setup;
            rig->script.loop = c.loop;
            rig->events.clear();
        }
        const auto t0 = Clock::now();
        const auto r = host->start(mode(), [](HostEvent) {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PlatformError::api(c.text));
        // The set-up bound plus the joins; a thread left to time out on its own takes 10 s.
        EXPECT_LT(since(t0), 2s);
        expect_no_pipeline_threads();
        // If the portal did not send, no stream was opened and no capture ran, so there is neither
        // a final event nor a remote to check.
        if (c.portal == Answer::Send) {
            const auto ev = events();
            EXPECT_EQ(ev.back(), "portal stopped, capture gone");
            // The remote went with the capture: its other end reads end-of-file.
            std::lock_guard lock(rig->mutex);
            char byte = 0;
            // A result of 0 is end-of-file. If anyone still held the other end, the call would
            // give -1 instead, and MSG_DONTWAIT keeps it from blocking in that case.
            EXPECT_EQ(::recv(rig->peer.get(), &byte, 1, MSG_DONTWAIT), 0);
        }

        // A failed start leaves the host idle: the next one succeeds.
        {
            std::lock_guard lock(rig->mutex);
            rig->script = Script{};
        }
        ASSERT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
        host->shutdown();
        expect_no_pipeline_threads();
    }
}

TEST_F(ScreenCastHostTest, APortalThatNeverAnswersFailsTheStartWithinItsOwnBound) {
    // Set without the lock, which is fine here because no fake thread has been started yet.
    rig->script.portal = Answer::Never;
    auto host = make_host();
    const auto t0 = Clock::now();
    const auto r = host->start(mode(), [](HostEvent) {});
    const auto took = since(t0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PlatformError::api("the portal did not answer"));
    // The portal's own bound is 60 ms + 4 x 20 ms; the host adds a margin of seconds.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 4s);
    // The event comes from the host stopping the thread. Had the fake run out of its own patience
    // of 10 s, the limit of 4 s above would have failed.
    EXPECT_EQ(events(), std::vector<std::string>{"portal stopped, capture gone"});
    EXPECT_TRUE(rig->captures.empty());
    expect_no_pipeline_threads();
}

TEST_F(ScreenCastHostTest, AbandoningEndsEachWaitWithinASecondAndClosesWhatWasOpened) {
    struct Case {
        const char* name;
        Answer portal, setup, loop, size;
    };
    const Case cases[] = {
        {"portal dialog", Answer::Never, Answer::Send, Answer::Send, Answer::Send},
        {"capture set-up", Answer::Send, Answer::Never, Answer::Send, Answer::Send},
        {"loop handle", Answer::Send, Answer::Send, Answer::Never, Answer::Send},
        {"negotiated size", Answer::Send, Answer::Send, Answer::Send, Answer::Never},
    };
    // Long bounds: only the abandonment can end these waits in time.
    parts.portal.start_timeout = 120s;
    parts.portal.call_timeout = 10s;
    parts.setup_timeout = 30s;
    parts.placement_wait = 30s;
    // Declared before the host, whose callback refers to it, and set anew before each start. The
    // callback then turns true 200 ms into the current start.
    Clock::time_point t0;
    auto host = make_host([&t0] { return Clock::now() >= t0 + 200ms; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(rig->mutex);
            rig->script = Script{c.portal, c.setup, c.loop, c.size};
        }
        t0 = Clock::now();
        // An edge is given so that the last case has a wait to abandon: without one, start() does
        // not wait for the negotiated size.
        const auto r = host->start(mode(core::Edge::Right), [](HostEvent) {});
        const auto took = since(t0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PlatformError::api("start abandoned"));
        EXPECT_GE(took, 200ms);
        // The 200 ms until the callback turns true plus the one second allowed for noticing it and
        // joining the threads.
        EXPECT_LT(took, 1200ms);
        expect_no_pipeline_threads();
    }
    EXPECT_TRUE(rig->placements.empty());
}

TEST_F(ScreenCastHostTest, ANegotiatedSizePlacesTheMonitorBeforeStartReturns) {
    // Different from the 1920x1080 in the config, so the check shows that the placement uses the
    // size the capture reported and not the one requested.
    rig->script.negotiated = {2560, 1440};
    auto host = make_host();
    rt::log::ScopedCapture logs;
    ASSERT_TRUE(host->start(mode(core::Edge::Left), [](HostEvent) {}).has_value());
    {
        std::lock_guard lock(rig->mutex);
        ASSERT_EQ(rig->placements.size(), 1u);
        EXPECT_EQ(rig->placements[0], std::make_tuple(core::Edge::Left, 2560, 1440));
    }
    EXPECT_FALSE(logs->contains(rt::log::Level::Info, "auto placement stands"));
    host->shutdown();
}

TEST_F(ScreenCastHostTest, AFailedPlacementIsLoggedAndTheStartGoesOn) {
    rig->script.place_error = "no display configuration service";
    auto host = make_host();
    rt::log::ScopedCapture logs;
    ASSERT_TRUE(host->start(mode(core::Edge::Top), [](HostEvent) {}).has_value());
    bool found = false;
    for (const auto& rec : logs->records()) {
        if (rec.message != "virtual-monitor placement skipped — auto placement stands") continue;
        // Needed because a loop that finds no matching record would check nothing and pass.
        found = true;
        EXPECT_EQ(rec.level, rt::log::Level::Info);
        EXPECT_EQ(rec.target, "tandemdesk_platform::linux::video::place");
        EXPECT_EQ(rec.get("reason"), "no display configuration service");
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(rig->capture_running);
    host->shutdown();
    expect_no_pipeline_threads();
}

TEST_F(ScreenCastHostTest, WithoutANegotiatedSizeTheStartSucceedsUnplacedAfterTheWait) {
    struct Case {
        const char* name;
        Answer size;
        // Silence costs the whole wait of 400 ms. A dropped sender may end it at once, so its
        // lower limit is 0.
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {{"never negotiates", Answer::Never, 400ms}, {"capture drops the size", Answer::Close, 0ms}};
    parts.placement_wait = 400ms;
    auto host = make_host();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig->script.size = c.size;
        rt::log::ScopedCapture logs;
        const auto t0 = Clock::now();
        ASSERT_TRUE(host->start(mode(core::Edge::Bottom), [](HostEvent) {}).has_value());
        const auto took = since(t0);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, 400ms + 1s);
        // Both cases log the same text, with the configured 400 ms printed as 0.4 s, even when the
        // wait ended early because the sender was dropped.
        EXPECT_TRUE(logs->contains(rt::log::Level::Info, "no format negotiated in 0.4 s — auto placement stands"));
        EXPECT_TRUE(rig->capture_running);
        host->shutdown();
    }
    EXPECT_TRUE(rig->placements.empty());
    expect_no_pipeline_threads();
}

TEST_F(ScreenCastHostTest, WithoutAnEdgeTheStartReturnsOnceTheLoopHandleCame) {
    rig->script.size = Answer::Never;
    // Far longer than the one second allowed below, so a start that waited for a size nobody needs
    // would be noticed.
    parts.placement_wait = 3s;
    auto host = make_host();
    rt::log::ScopedCapture logs;
    const auto t0 = Clock::now();
    ASSERT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
    EXPECT_LT(since(t0), 1s);
    EXPECT_TRUE(rig->placements.empty());
    EXPECT_FALSE(logs->contains(rt::log::Level::Info, "auto placement stands"));
    host->shutdown();
}

TEST_F(ScreenCastHostTest, KeyframeBitrateAndBacklogCellsAcrossStarts) {
    auto host = make_host();
    host->request_keyframe();  // idle: nothing to ask
    // Kept by the idle host and handed to the next run, while the keyframe request just before it
    // leaves nothing behind.
    host->set_target_bitrate(5'000'000);
    auto first_cell = std::make_shared<std::atomic<std::uint64_t>>(1);
    host->replace_shared_cell(first_cell);

    ASSERT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
    // Copies the shared pointers, not the values, so this still looks at the first run's cells
    // after the second one has begun.
    const HostCells first = rig->captures.at(0).cells;
    EXPECT_EQ(first.target_bitrate->load(), 5'000'000u);
    EXPECT_EQ(first.wire_backlog, first_cell);

    // The encoder takes the flag with each frame; a request sets it again.
    EXPECT_TRUE(first.force_idr->exchange(false));
    host->request_keyframe();
    EXPECT_TRUE(first.force_idr->exchange(false));
    host->set_target_bitrate(6'000'000);
    EXPECT_EQ(first.target_bitrate->load(), 6'000'000u);

    auto second_cell = std::make_shared<std::atomic<std::uint64_t>>(2);
    // Exchanged while the first run is going. That run keeps the cell it started with, and only
    // the next start picks up the new one.
    host->replace_shared_cell(second_cell);
    host->shutdown();
    host->request_keyframe();  // idle again
    // The flag was taken by the exchange above and stays false: a request to an idle host does not
    // reach the cell of a finished run.
    EXPECT_FALSE(first.force_idr->load());

    ASSERT_TRUE(host->start(mode(), [](HostEvent) {}).has_value());
    const HostCells second = rig->captures.at(1).cells;
    EXPECT_EQ(first.wire_backlog, first_cell);
    EXPECT_EQ(second.wire_backlog, second_cell);
    // Compares the pointers: the bitrate cell belongs to the host and passes from run to run with
    // its value, while the keyframe flag is made new for each run and starts out set.
    EXPECT_EQ(second.target_bitrate, first.target_bitrate);
    EXPECT_EQ(second.target_bitrate->load(), 6'000'000u);
    EXPECT_NE(second.force_idr, first.force_idr);
    EXPECT_TRUE(second.force_idr->load());
    host->shutdown();
}

}  // namespace
}  // namespace tandemdesk::platform::video
