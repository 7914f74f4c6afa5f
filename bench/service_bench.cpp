/*
 * Times three uses of a process-wide recent log and one update check over HTTPS. The log
 * benchmarks share that single log: the report and memory runs clear and refill it, while the
 * append run writes on top of whatever is there. The update run first builds a server object that
 * makes a certificate, starts a child process and polls until a check succeeds; only then does the
 * timed loop fetch and summarize the manifest. Leaving that function ends the child and deletes
 * its files.
 */
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/state/core_state.hpp"
#include "app/service/diagnostics.hpp"
#include "app/service/recent_log.hpp"
#include "app/service/update_check.hpp"
#include "runtime/process.hpp"

// The diagnostics and update paths: the report built with a full ring (time and size),
// one ring append from 8 threads at once, the ring's heap at 300 entries of the longest
// text, and an update check against a loopback HTTPS server (curl's spawn, TLS and the
// summary included).

namespace {

using namespace tandemdesk;
namespace fs = std::filesystem;

// The number makes each message differ, while 480 filler characters set its size: i = 7 gives
// "event 7 " plus the filler, 488 characters.
rt::log::Record long_record(int i) {
    return rt::log::Record{rt::log::Level::Info, "tandemdesk_app::core::lifecycle",
                           fmt::format("event {} {}", i, std::string(480, 'x')), {{"peer", "box-7"}}};
}

void fill_ring() {
    app::clear_recent_log_for_tests();
    for (int i = 0; i < static_cast<int>(app::k_recent_log_entries); ++i) app::record_recent_log(long_record(i));
}

void BM_DiagReportFullRing(benchmark::State& state) {
    fill_ring();
    app::CoreState core;
    core.config().device_name = "bench";
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto report = app::diagnostics_report(core);
        bytes = report.size();
        benchmark::DoNotOptimize(report);
    }
    state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DiagReportFullRing)->Unit(benchmark::kMicrosecond);

// Runs once in each of the 8 threads, so every thread has a record of its own and they meet only
// in the append.
void BM_RingAppend8Threads(benchmark::State& state) {
    const auto record = long_record(1);
    for (auto _ : state) app::record_recent_log(record);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingAppend8Threads)->Threads(8)->UseRealTime()->Unit(benchmark::kNanosecond);

// The baseline is read after the clear, so the difference is what the refill allocates; otherwise
// entries left by an earlier run would already be counted in it. The counter shows the last pass's
// figure.
void BM_RingMemoryAt300(benchmark::State& state) {
    std::size_t used = 0;
    for (auto _ : state) {
        app::clear_recent_log_for_tests();
        malloc_trim(0);
        const auto before = mallinfo2().uordblks;
        fill_ring();
        used = mallinfo2().uordblks - before;
    }
    state.counters["ring_bytes"] = static_cast<double>(used);
    state.counters["entries"] = static_cast<double>(app::recent_log_size());
}
BENCHMARK(BM_RingMemoryAt300)->Iterations(3)->Unit(benchmark::kMillisecond);

// openssl s_server serving a manifest file with its own certificate, trusted by curl
// through CURL_CA_BUNDLE.
struct LoopbackUpdateServer {
    LoopbackUpdateServer() {
        dir = fs::temp_directory_path() / fmt::format("service-bench-{}", ::getpid());
        fs::create_directories(dir / "v1" / "updates");
        std::ofstream(dir / "v1" / "updates" / "linux")
            << R"({"version":"0.1.0","tag":"b153","url":"https://127.0.0.1/x","name":"x","size":1,"sha256":"00"})";
        const auto cert = (dir / "cert.pem").string();
        const auto key = (dir / "key.pem").string();
        auto made = rt::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                                     "-addext", "subjectAltName=IP:127.0.0.1"},
                                    "", std::chrono::seconds(30));
        ok = made && made->exit_code == 0;
        // The process id picks a port from 20000 to 39999, so that runs side by side seldom
        // collide: 54321 gives 20000 + 14321 = 34321.
        port = 20000 + ::getpid() % 20000;
        ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
        pid = ::fork();
        // The child must leave through _exit, since a plain exit would run the parent's exit
        // handlers and flush its copied output buffers a second time. It changes directory because
        // -WWW serves paths relative to the current one.
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(1);
            const auto accept = std::to_string(port);
            ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(),
                     "-key", key.c_str(), "-WWW", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        base = fmt::format("https://127.0.0.1:{}", port);
        // Until it answers.
        for (int i = 0; i < 100 && ok; ++i) {
            // The first successful check returns with ok still true. A failed certificate, or 100
            // failed checks with 5 seconds of sleep in total, ends at the assignment below
            // instead.
            if (app::update_check(base)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ok = false;
    }
    ~LoopbackUpdateServer() {
        // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
        // signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::string base;
    int port = 0;
    pid_t pid = -1;
    bool ok = false;
};

void BM_UpdateCheckLoopback(benchmark::State& state) {
    LoopbackUpdateServer server;
    if (!server.ok) {
        state.SkipWithError("no loopback HTTPS server (openssl s_server)");
        return;
    }
    for (auto _ : state) {
        auto manifest = app::update_check(server.base);
        if (!manifest) {
            state.SkipWithError(manifest.error().display().c_str());
            break;
        }
        auto summary = app::summarize_update(*manifest, "b152");
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_UpdateCheckLoopback)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
