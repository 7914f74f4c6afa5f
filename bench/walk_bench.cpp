#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/transfer/walk.hpp"
#include "runtime/log.hpp"

// The selection walk over a tree of 100,000 entries (limits raised), beside
// `find DIR -printf '%s %p\n'` over the same tree in the same run, its output thrown away.
// Both read each entry's metadata once; the goal is a walk within 1.5 times find's time.
// Counters: walk_ms and find_ms (means per iteration) and their ratio.

extern char** environ;

namespace {

using namespace tandemdesk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 100 folders of 10 sub-folders of 99 files: 100 + 1,000 + 99,000 = 100,100 entries.
class Tree {
public:
    Tree() {
        std::string tmpl = (fs::temp_directory_path() / "tdwalk-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        for (int a = 0; a < 100; ++a) {
            for (int b = 0; b < 10; ++b) {
                const auto dir = root_ / "sel" / fmt::format("folder-{:03}", a) / fmt::format("sub-{:02}", b);
                fs::create_directories(dir);
                for (int f = 0; f < 99; ++f) {
                    std::ofstream(dir / fmt::format("file-{:03}.txt", f)) << f;
                }
            }
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path selection() const { return root_ / "sel"; }

private:
    fs::path root_;
};

double run_find(const fs::path& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string d = dir.string();
    std::string printf_arg = "%s %p\n";
    std::vector<char*> argv = {const_cast<char*>("find"), d.data(), const_cast<char*>("-printf"), printf_arg.data(),
                               nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw std::runtime_error("cannot start find");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto took = Clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("find failed");
    return std::chrono::duration<double>(took).count();
}

void BM_WalkSelectionVsFind(benchmark::State& state) {
    Tree tree;
    rt::log::set_max_level(rt::log::Level::Warn);  // the walk's INFO line is not what is measured
    const std::vector<fs::path> paths = {tree.selection()};
    // Both start from a warm cache.
    (void)app::walk_selection(paths, UINT64_MAX, UINT64_MAX);
    run_find(tree.selection());

    double walk_total = 0;
    double find_total = 0;
    std::size_t files = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto walked = app::walk_selection(paths, UINT64_MAX, UINT64_MAX);
        const double walk_s = std::chrono::duration<double>(Clock::now() - start).count();
        if (!walked) {
            state.SkipWithError(walked.error().c_str());
            break;
        }
        files = walked->names.size();
        benchmark::DoNotOptimize(walked);
        const double find_s = run_find(tree.selection());
        state.SetIterationTime(walk_s);
        walk_total += walk_s;
        find_total += find_s;
    }
    rt::log::set_max_level(rt::log::Level::Info);
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["files"] = static_cast<double>(files);
    state.counters["walk_ms"] = walk_total / n * 1e3;
    state.counters["find_ms"] = find_total / n * 1e3;
    state.counters["ratio"] = find_total > 0 ? walk_total / find_total : 0;
}
BENCHMARK(BM_WalkSelectionVsFind)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
