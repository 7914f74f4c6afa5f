// The capture thread against a real PipeWire daemon (with its session manager, on a
// private runtime folder and bus): GStreamer's test source provides a BGRx stream, the
// thread negotiates it, encodes it in software, and the units decode back to the colour
// bars; a stream with no source times out; the loop stop ends the thread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/video/av_support.hpp"
#include "platform/video/capture_stream.hpp"
#include "runtime/process.hpp"

// Handed to posix_spawnp, so the children inherit the variables that the suite's set-up changes
// with setenv.
extern char** environ;

namespace tandemdesk::platform::video {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Looks the name up as a shell would, folder by folder: with PATH "/usr/bin:/bin" it tries
// /usr/bin/name, then /bin/name. An unset PATH finds nothing.
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // For the last entry colon is npos, and substr then takes all that is left.
        const fs::path dir(std::string(rest.substr(0, colon)));
        if (::access((dir / name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// A program in a session of its own, so that stopping it stops what it started too.
class Child {
public:
    Child() = default;
    // The argument pointers borrow from argv, which outlives the spawn call, and the list must end
    // in a null pointer. The child's output goes to the log file.
    explicit Child(const std::vector<std::string>& argv, const fs::path& log) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The order matters: descriptor 1 is opened on the log first, then 2 is made a copy of it.
        // The other way round, stderr would go to the test's own stdout.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A session leader also leads a process group whose id is its own pid, which is what lets
        // stop() signal the whole group through -pid_.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        // A failed spawn leaves the pid unspecified, so it is set back to the value that means no
        // process.
        if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The source gives up its pid, so its destructor does not stop the process that now belongs
    // here.
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        // The process held so far is ended before its pid is overwritten; otherwise nothing could
        // stop or reap it later.
        stop();
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }
    // Tells whether a process was started and not yet stopped or moved away. It does not ask the
    // system, so a program that exited by itself still counts.
    bool running() const { return pid_ > 0; }
    // Asks the group to end with SIGTERM, polls 50 times at 20 ms, about one second, then kills
    // the group. The waitpid calls reap the direct child, so it does not stay behind as a zombie.
    void stop() {
        // Needed before any signal: with pid_ at -1 the call would target process 1, and with 0
        // the test's own process group.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Gives an empty descriptor when nothing listens at the path, so the result doubles as a test of
// whether the daemon is up. On failure the socket closes with its owner.
rt::UniqueFd connect_to(const fs::path& socket_path) {
    rt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and at most size minus one bytes are copied, so the path always ends
    // in a null byte.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// What the sink received, for the test thread to wait on.
struct Events {
    // Guards the event list: the capture thread appends through the sink while the test thread
    // reads.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<HostEvent> all;

    // The callback keeps a pointer to this object, so the object must stay in place and outlive
    // the capture thread. Capture ensures that by joining in its destructor.
    HostSink sink() {
        return [this](HostEvent e) {
            std::lock_guard lock(mutex);
            all.push_back(std::move(e));
            cv.notify_all();
        };
    }
    // The predicate runs with the mutex held and receives the list itself. It must not call of()
    // or failures(), which lock the same non-recursive mutex and would deadlock; count_of exists
    // for use here.
    template <class Pred>
    bool wait_for(std::chrono::milliseconds limit, Pred pred) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return pred(all); });
    }
    std::vector<std::string> failures() {
        std::vector<std::string> out;
        for (const auto& f : of<host_event::Failed>()) out.push_back(f.reason);
        return out;
    }
    // Copies the matching events in arrival order under the lock, so the result stays valid while
    // the thread keeps appending.
    template <class T>
    std::vector<T> of() {
        std::lock_guard lock(mutex);
        std::vector<T> out;
        for (const auto& e : all) {
            if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
        }
        return out;
    }
};

template <class T>
std::size_t count_of(const std::vector<HostEvent>& events) {
    return static_cast<std::size_t>(std::ranges::count_if(events, [](const HostEvent& e) { return std::holds_alternative<T>(e); }));
}

// One capture thread with its handoffs and cells.
struct Capture {
    Events events;
    // The config gets copies of these shared pointers, so a store made here through stop or
    // force_idr reaches the running thread.
    HostCells cells{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint32_t>>(0)};
    HandoffReceiver<SetupResult> setup;
    HandoffReceiver<std::shared_ptr<LoopStop>> stopper;
    HandoffReceiver<NegotiatedSize> size;
    std::thread thread;

    // Makes the three handoffs, keeps their receiving ends and moves the sending ends into the
    // config. The thread starts last, once the config is complete, and takes it over whole.
    Capture(rt::UniqueFd remote, std::uint32_t node, std::chrono::milliseconds timeout, std::uint32_t width = 1920,
            std::uint32_t height = 1080) {
        auto [setup_tx, setup_rx] = make_handoff<SetupResult>();
        auto [stop_tx, stop_rx] = make_handoff<std::shared_ptr<LoopStop>>();
        auto [size_tx, size_rx] = make_handoff<NegotiatedSize>();
        setup = std::move(setup_rx);
        stopper = std::move(stop_rx);
        size = std::move(size_rx);
        CaptureConfig config;
        config.host.width_px = width;
        config.host.height_px = height;
        config.host.refresh_mhz = 60'000;
        config.host.bitrate_bps = 20'000'000;
        // The tests expect this serial back in the Negotiated event.
        config.host.serial = 7;
        config.remote = std::move(remote);
        config.node_id = node;
        config.cursor_as_meta = true;
        config.sink = events.sink();
        config.cells = cells;
        config.setup_reply = std::move(setup_tx);
        config.stop_sender_reply = std::move(stop_tx);
        config.size_reply = std::move(size_tx);
        config.negotiation_timeout = timeout;
        thread = std::thread(run_capture_thread, std::move(config));
    }
    // The thread's loop stop, once it came.
    std::shared_ptr<LoopStop> loop_stop() {
        // The result is kept after the first successful wait, so a test, the time-limit helper and
        // the destructor can each ask for it. It is null if nothing comes within five seconds.
        if (!stop_) {
            if (auto got = stopper.wait_until(Clock::now() + 5s); got.value) stop_ = *got.value;
        }
        return stop_;
    }
    // A test that gave up early still ends the thread.
    ~Capture() {
        // A thread already joined by run_and_join_with_limit needs nothing more.
        if (!thread.joinable()) return;
        // The flag is set as well because the loop stop may never have been delivered; then it is
        // the only signal left.
        cells.stop->store(true);
        if (auto s = loop_stop()) s->send();
        thread.join();
    }
    std::shared_ptr<LoopStop> stop_;
};

// Runs the thread body and notes its end, so a test can wait for it with a limit.
void run_and_join_with_limit(Capture& c, std::chrono::milliseconds limit, bool& ended) {
    // std::thread has no timed join, so a helper task joins and its future is waited on with the
    // limit. Afterwards the thread is no longer joinable and ~Capture returns at once.
    auto joiner = std::async(std::launch::async, [&] { c.thread.join(); });
    ended = joiner.wait_for(limit) == std::future_status::ready;
    // A late thread is told to stop and still waited for, since the joiner refers to c. ended
    // stays false, so the test fails even if the thread then finishes.
    if (!ended) {
        c.cells.stop->store(true);
        if (auto s = c.loop_stop()) s->send();
        joiner.wait();
    }
}

// One private daemon serves all tests of the suite, while each test brings its own capture thread.
class CaptureStreamPipeWire : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A missing tool only records its name and leaves before anything is started; SetUp then
        // skips every test.
        for (const char* tool : {"pipewire", "wireplumber", "dbus-run-session", "gst-launch-1.0", "pw-dump"}) {
            if (!on_path(tool)) {
                missing_ = tool;
                return;
            }
        }
        // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ is
        // taken from that string only afterwards.
        std::string pattern = (fs::temp_directory_path() / "td-pw-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = new fs::path(pattern);
        ::setenv("XDG_RUNTIME_DIR", dir_->c_str(), 1);
        ::setenv("TANDEMDESK_VIDEO", "software", 1);
        // Started after the environment is set, because the daemon takes its runtime folder from
        // there. The pause gives pipewire a head start on wireplumber, and the final wait keeps
        // the shell, and with it the private bus, alive.
        daemon_ = new Child({"dbus-run-session", "--", "sh", "-c", "pipewire & sleep 0.3; wireplumber & wait"},
                            *dir_ / "daemon.log");
        ASSERT_TRUE(daemon_->running());
        // A connection that succeeds proves the daemon is listening, which a socket file alone
        // would not. The probe's descriptor closes again at once.
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && !connect_to(socket_path())) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(connect_to(socket_path())) << "no PipeWire socket in " << *dir_;
    }
    // Goes from the user to the used: first the source, then the daemon it is connected to, then
    // the folder with the socket and logs. It also works after a skipped set-up, when the pointers
    // are still null.
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
        delete daemon_;
        daemon_ = nullptr;
        if (dir_ != nullptr) {
            // With an error code given, a folder that cannot be removed does not throw out of the
            // teardown.
            std::error_code ec;
            fs::remove_all(*dir_, ec);
            delete dir_;
            dir_ = nullptr;
        }
    }
    void SetUp() override {
        if (!missing_.empty()) GTEST_SKIP() << missing_ << " is not installed";
    }

    static fs::path socket_path() { return *dir_ / "pipewire-0"; }

    // The node id of the node with this name, once the daemon lists it.
    static std::optional<std::uint32_t> node_named(const std::string& name, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        // Matches a key that is exactly "id"; in a longer key such as "node.id" no quote stands
        // directly before id, so it is passed over.
        const std::regex id_re(R"re("id":\s*(\d+))re");
        while (Clock::now() < deadline) {
            auto dump = rt::run_process({"pw-dump"}, "", 10s);
            if (dump && dump->exit_code == 0) {
                const std::string& out = dump->out;
                // Both the exit code and the name must fit; otherwise the loop asks again after
                // 100 ms, as the node may not be registered yet.
                if (const auto at = out.find("\"node.name\": \"" + name + "\""); at != std::string::npos) {
                    // The object's id is the last one before its properties.
                    std::optional<std::uint32_t> id;
                    // Searches only the text before the name and keeps overwriting id, so the last
                    // match wins: ids 30 and 31 ahead of the name give 31.
                    for (auto it = std::sregex_iterator(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(at), id_re);
                         it != std::sregex_iterator(); ++it) {
                        id = static_cast<std::uint32_t>(std::stoul((*it)[1].str()));
                    }
                    if (id) return id;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // GStreamer's colour bars at 1920x1080 as a provided BGRx stream with no fixed rate.
    static std::uint32_t bars_node() {
        // Started on first use and kept until the suite is torn down, so later callers get the
        // same node.
        if (source_ == nullptr) {
            source_ = new Child({"gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "is-live=true", "!",
                                 "video/x-raw,format=BGRx,width=1920,height=1080,framerate=60/1", "!", "capssetter",
                                 "caps=video/x-raw,framerate=0/1", "!", "pipewiresink", "mode=provide",
                                 "stream-properties=props,node.name=td-smpte-bars"},
                                *dir_ / "gst.log");
        }
        const auto id = node_named("td-smpte-bars", 10s);
        // Zero stands for a node that never appeared; callers must check for it before they
        // connect.
        return id.value_or(0);
    }

    // Our own producer (tests/peers/pw_source.c) under a fresh node name.
    static std::pair<Child, std::uint32_t> own_source(const std::string& name, std::vector<std::string> args) {
        // The producer is looked for in TD_BIN_DIR, or else beside the running test executable.
        const char* bin = std::getenv("TD_BIN_DIR");
        const fs::path dir = bin != nullptr ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path();
        // The program and node name go in front of the caller's options: {"640", "480"} becomes
        // pw_source, name, 640, 480.
        args.insert(args.begin(), {(dir / "pw_source").string(), name});
        Child child(args, *dir_ / (name + ".log"));
        const auto id = node_named(name, 10s);
        // The caller must hold on to the Child for as long as it needs the stream, since
        // destroying it stops the producer.
        return {std::move(child), id.value_or(0)};
    }

    static inline std::string missing_;
    static inline fs::path* dir_ = nullptr;
    static inline Child* daemon_ = nullptr;
    static inline Child* source_ = nullptr;
};

// One reference frame of the same source as raw BGRx bytes.
std::vector<std::uint8_t> reference_bars(const fs::path& dir) {
    const fs::path file = dir / "bars.bgrx";
    auto ran = rt::run_process({"gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "num-buffers=1", "!",
                                "video/x-raw,format=BGRx,width=1920,height=1080", "!", "filesink",
                                "location=" + file.string()},
                                "", 30s);
    // An empty result stands for failure; the caller's check on the size catches it before any
    // pixel is read.
    if (!ran || ran->exit_code != 0) return {};
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Yuv {
    int y, u, v;
};
// BT.709 limited range, as a receiver expects the picture.
Yuv bt709(const std::uint8_t* bgrx) {
    // BGRx stores blue first; the fourth byte is not read.
    const double b = bgrx[0], g = bgrx[1], r = bgrx[2];
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // The divisors are 2 × (1 − 0.0722) for blue and 2 × (1 − 0.2126) for red, times 255. Adding
    // 0.5 before the cast rounds to nearest, as the results are positive. White gives 235, 128,
    // 128; the bytes 40, 160, 200 have a luma of about 159.8 and give 153, 71, 150.
    return {static_cast<int>(16 + 219 * y / 255 + 0.5), static_cast<int>(128 + 224 * (b - y) / (1.8556 * 255) + 0.5),
            static_cast<int>(128 + 224 * (r - y) / (1.5748 * 255) + 0.5)};
}

// Decodes the units from the first keyframe on; the last picture.
FramePtr decode_last(const std::vector<host_event::EncodedFrame>& frames) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return nullptr;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    FramePtr last;
    std::vector<std::uint8_t> scratch;
    bool started = false;
    for (const auto& f : frames) {
        // Stays true from the first keyframe on; units before it have no reference picture and are
        // skipped.
        started = started || f.keyframe;
        if (!started || !fill_packet(*packet, scratch, f.data)) continue;
        // A unit the decoder rejects makes the whole result null, so the calling test fails
        // instead of judging an older picture.
        if (avcodec_send_packet(ctx.get(), packet.get()) < 0) return nullptr;
        // One packet may give no picture or several, so the decoder is emptied each time. The
        // clone holds its own reference to the picture, which leaves frame free for the next one.
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            last.reset(av_frame_clone(frame.get()));
            av_frame_unref(frame.get());
        }
    }
    return last;
}

TEST_F(CaptureStreamPipeWire, NegotiatesOnceAndItsUnitsShowTheBars) {
    const std::uint32_t node = bars_node();
    ASSERT_NE(node, 0u) << "the GStreamer source never showed up";
    Capture c(connect_to(socket_path()), node, 10s);
    const auto setup = c.setup.wait_until(Clock::now() + 5s);
    ASSERT_TRUE(setup.value);
    EXPECT_EQ(*setup.value, "");
    const auto stopper = c.loop_stop();
    ASSERT_TRUE(stopper);
    const auto size = c.size.wait_until(Clock::now() + 10s);
    ASSERT_TRUE(size.value);
    EXPECT_EQ(*size.value, (NegotiatedSize{1920, 1080}));

    // GStreamer's provided stream stops for good once a consumer took longer than a frame (a
    // sanitizer build, a loaded machine): only its first units are counted on. A steady stream
    // is our own source's, below.
    ASSERT_TRUE(c.events.wait_for(15s, [](const auto& all) { return count_of<host_event::EncodedFrame>(all) >= 1; }))
        << "no unit in 15 s";
    // A keyframe asked while streaming comes promptly.
    c.cells.force_idr->store(true);
    // Units already received must not count as the answer to the request, so their number is noted
    // first.
    const auto frames_before = c.events.of<host_event::EncodedFrame>().size();
    ASSERT_TRUE(c.events.wait_for(5s, [&](const auto& all) {
        std::size_t n = 0;
        for (const auto& e : all) {
            // n counts encoded units only: with 3 units before, indexes 0 to 2 are passed over and
            // a keyframe from index 3 on satisfies the wait.
            if (const auto* f = std::get_if<host_event::EncodedFrame>(&e); f && n++ >= frames_before && f->keyframe) {
                return true;
            }
        }
        return false;
    }));

    bool ended = false;
    stopper->send();
    run_and_join_with_limit(c, 3s, ended);
    EXPECT_TRUE(ended) << "the loop stop did not end the thread within 3 s";

    // Comparing the whole list also proves that negotiation was reported exactly once.
    EXPECT_EQ(c.events.of<host_event::Negotiated>(), (std::vector<host_event::Negotiated>{{7, 1920, 1080}}));
    EXPECT_TRUE(c.events.failures().empty()) << testing::PrintToString(c.events.failures());
    const auto frames = c.events.of<host_event::EncodedFrame>();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().keyframe) << "the first unit is not an IDR";
    for (const auto& f : frames) {
        // Asserted first because the next line reads four bytes; the fifth is the least a unit
        // needs after its start code.
        ASSERT_GE(f.data.size(), 5u);
        EXPECT_EQ((std::vector<std::uint8_t>(f.data.begin(), f.data.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    }

    const auto reference = reference_bars(*dir_);
    // 8,294,400 bytes, so every offset computed in the loops below lies inside the buffer.
    ASSERT_EQ(reference.size(), std::size_t{1920} * 1080 * 4);
    const FramePtr picture = decode_last(frames);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 1920);
    ASSERT_EQ(picture->height, 1080);
    ASSERT_EQ(picture->format, AV_PIX_FMT_YUV420P);
    // The middle of each of the seven bars, and of the strip below them.
    for (const int row : {200, 600, 765}) {
        for (int bar = 0; bar < 7; ++bar) {
            // The centre of a bar, made even so that it falls on the first pixel of a chroma pair:
            // bar 0 gives 137, then 136; bar 3 gives 960; bar 6 gives 1782.
            const int x = ((2 * bar + 1) * 1920 / 14) & ~1;
            const auto want = bt709(reference.data() + (std::size_t(row) * 1920 + std::size_t(x)) * 4);
            const int y = picture->data[0][row * picture->linesize[0] + x];
            // In 4:2:0 one chroma sample covers two by two pixels, so the row is halved before it
            // is multiplied by the stride: row 765 reads chroma row 382. The stride may be larger
            // than the picture's width.
            const int u = picture->data[1][row / 2 * picture->linesize[1] + x / 2];
            const int v = picture->data[2][row / 2 * picture->linesize[2] + x / 2];
            // Encoding is lossy and the conversion rounds, so a small difference is allowed.
            EXPECT_NEAR(y, want.y, 6) << "Y at " << x << "," << row;
            EXPECT_NEAR(u, want.u, 6) << "U at " << x << "," << row;
            EXPECT_NEAR(v, want.v, 6) << "V at " << x << "," << row;
        }
    }
}

// An odd size rounds down; rows are read from the chunk's offset at its stride; corrupted
// chunks are passed over; the cursor comes as a sprite (once per two seconds at most) and
// positions.
TEST_F(CaptureStreamPipeWire, AnOddSizedSourceWithOffsetsAndACursor) {
    auto [source, node] = own_source("td-odd-source", {"1921", "1081", "--offset", "64", "--pad", "12",
                                                       "--corrupt-every", "3", "--cursor", "ok", "--bgrx", "40,160,200"});
    ASSERT_NE(node, 0u) << "pw_source never showed up";
    // Taken before the capture starts, so the measured time covers the whole run and the limit on
    // sprites below is never too tight.
    const auto started = Clock::now();
    Capture c(connect_to(socket_path()), node, 10s, 1921, 1081);
    ASSERT_TRUE(c.setup.wait_until(Clock::now() + 5s).value);
    const auto stopper = c.loop_stop();
    ASSERT_TRUE(stopper);
    const auto size = c.size.wait_until(Clock::now() + 10s);
    ASSERT_TRUE(size.value);
    // 4:2:0 video needs even sides, so 1921 by 1081 becomes 1920 by 1080.
    EXPECT_EQ(*size.value, (NegotiatedSize{1920, 1080}));
    ASSERT_TRUE(c.events.wait_for(15s, [](const auto& all) {
        return count_of<host_event::EncodedFrame>(all) >= 10 && count_of<host_event::CursorSprite>(all) >= 1;
    }));
    stopper->send();
    bool ended = false;
    run_and_join_with_limit(c, 3s, ended);
    ASSERT_TRUE(ended);
    const auto ran = Clock::now() - started;

    EXPECT_EQ(c.events.of<host_event::Negotiated>(), (std::vector<host_event::Negotiated>{{7, 1920, 1080}}));
    EXPECT_TRUE(c.events.failures().empty()) << testing::PrintToString(c.events.failures());
    const auto sprites = c.events.of<host_event::CursorSprite>();
    ASSERT_FALSE(sprites.empty());
    // Dividing the durations drops the fraction: a run of 5 s gives 2, plus one for the sprite at
    // the start, so 3 at most.
    EXPECT_LE(sprites.size(), static_cast<std::size_t>(ran / 2s) + 1);
    std::vector<std::uint8_t> rgba;
    // 16 by 16 pixels of four bytes each, 1024 bytes in all.
    for (int i = 0; i < 16 * 16; ++i) rgba.insert(rgba.end(), {30, 20, 10, 40});
    EXPECT_EQ(sprites[0], (host_event::CursorSprite{rgba, 3.0f, 5.0f, 16, 16}));
    const auto positions = c.events.of<host_event::CursorPos>();
    ASSERT_FALSE(positions.empty());
    for (const auto& p : positions) EXPECT_EQ(p.y, 50.0);

    const FramePtr picture = decode_last(c.events.of<host_event::EncodedFrame>());
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 1920);
    ASSERT_EQ(picture->height, 1080);
    const std::uint8_t colour[4] = {40, 160, 200, 0};
    // Comes to Y 153, U 71, V 150, expected at every point since the source is one flat colour.
    const auto want = bt709(colour);
    // The corners show filler or padding when the offset or the stride is not honoured.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{8, 0}, std::pair{1910, 0}, std::pair{0, 1078},
                              std::pair{1910, 1078}, std::pair{960, 540}}) {
        EXPECT_NEAR(picture->data[0][y * picture->linesize[0] + x], want.y, 6) << x << "," << y;
        EXPECT_NEAR(picture->data[1][y / 2 * picture->linesize[1] + x / 2], want.u, 6) << x << "," << y;
        EXPECT_NEAR(picture->data[2][y / 2 * picture->linesize[2] + x / 2], want.v, 6) << x << "," << y;
    }
}

TEST_F(CaptureStreamPipeWire, ACursorBitmapPastItsMetadataGivesPositionsOnly) {
    // The named source must live to the end of the test, because it owns the producer process.
    auto [source, node] = own_source("td-outside-cursor", {"640", "480", "--cursor", "outside"});
    ASSERT_NE(node, 0u);
    Capture c(connect_to(socket_path()), node, 10s, 640, 480);
    ASSERT_TRUE(c.setup.wait_until(Clock::now() + 5s).value);
    const auto stopper = c.loop_stop();
    ASSERT_TRUE(stopper);
    // Twenty positions give a sprite ample chance to appear, so finding none below means
    // something.
    ASSERT_TRUE(c.events.wait_for(15s, [](const auto& all) { return count_of<host_event::CursorPos>(all) >= 20; }));
    stopper->send();
    bool ended = false;
    run_and_join_with_limit(c, 3s, ended);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(c.events.of<host_event::CursorSprite>().empty());
    // The unusable bitmap must not cost the video stream its frames.
    EXPECT_FALSE(c.events.of<host_event::EncodedFrame>().empty());
}

TEST_F(CaptureStreamPipeWire, AStreamThatNeverNegotiatesFailsAfterTheTimeOut) {
    constexpr auto timeout = 1500ms;
    // A source whose only size is not the one offered: nothing to negotiate.
    auto [source, node] = own_source("td-other-size", {"640", "480"});
    ASSERT_NE(node, 0u);
    // Leaves the size at the default 1920 by 1080, which the 640 by 480 source cannot provide.
    Capture c(connect_to(socket_path()), node, timeout);
    const auto started = Clock::now();
    const auto setup = c.setup.wait_until(Clock::now() + 5s);
    // The set-up reply arrives even though no format is ever agreed, so it must not be taken as a
    // sign that video will flow.
    ASSERT_TRUE(setup.value);
    EXPECT_EQ(*setup.value, "");
    bool ended = false;
    run_and_join_with_limit(c, 10s, ended);
    ASSERT_TRUE(ended);
    // Shows the thread really waited out the limit and did not give up early.
    EXPECT_GE(Clock::now() - started, timeout);
    EXPECT_EQ(c.events.failures(), std::vector<std::string>{"the virtual display never came up (no format negotiated)"});
    EXPECT_TRUE(c.events.of<host_event::Negotiated>().empty());
    // A deadline of now makes this a mere poll: no size may have been handed over.
    EXPECT_FALSE(c.size.wait_until(Clock::now()).value);
}

TEST_F(CaptureStreamPipeWire, TheLoopStopEndsAThreadStillWaitingForAFormat) {
    // The node id is meant to match nothing, and the 60 s limit is far beyond the 3 s allowed
    // below, so only the loop stop can end the thread in time.
    Capture c(connect_to(socket_path()), 999'999, 60s);
    ASSERT_TRUE(c.setup.wait_until(Clock::now() + 5s).value);
    const auto stopper = c.loop_stop();
    ASSERT_TRUE(stopper);
    // Two messages before the loop wakes: both drained, the thread ends once.
    stopper->send();
    stopper->send();
    bool ended = false;
    run_and_join_with_limit(c, 3s, ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(c.events.failures().empty()) << testing::PrintToString(c.events.failures());
    stopper->send();  // after the loop is gone: harmless
}

TEST_F(CaptureStreamPipeWire, ABrokenRemoteFailsTheSetUp) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::close(ends[1]);  // nobody answers on the other end
    // The descriptor's ownership passes through Capture into the thread's config, so the test must
    // not close ends[0] itself.
    Capture c(rt::UniqueFd{ends[0]}, 1, 2s);
    const auto setup = c.setup.wait_until(Clock::now() + 5s);
    bool ended = false;
    // The join comes before the events are examined, so whatever the thread had to report is
    // already in the list.
    run_and_join_with_limit(c, 10s, ended);
    ASSERT_TRUE(ended);
    // The connection may be refused at once or fail as the stream comes up; either way
    // the thread reports it and ends.
    if (setup.value && setup.value->empty()) {
        EXPECT_FALSE(c.events.of<host_event::Failed>().empty());
    } else {
        ASSERT_TRUE(setup.value);
        EXPECT_FALSE(setup.value->empty());
        // When set-up fails, no loop stop is handed out, so a caller must not count on getting
        // one.
        EXPECT_FALSE(c.stopper.wait_until(Clock::now()).value);
    }
}

}  // namespace
}  // namespace tandemdesk::platform::video
