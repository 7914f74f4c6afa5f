// Runs one service client of the program for the Python tests, printing its outcome as
// one JSON line on standard output:
//   service_tool check BASE BUILD_TAG
//   service_tool update BASE KEY_HEX TARGET CACHE_DIR BUILD_TAG
//   service_tool notices BASE
//   service_tool report LOGS_DIR ENDPOINT TOKEN
//   service_tool crash thread|segv|abort LOGS_DIR   (dies; the crash hook leaves its record)
//   service_tool body LOGS_DIR                      (the crash report body of the newest record)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/crash_record.hpp"
#include "app/service/crash_report.hpp"
#include "app/service/notices_feed.hpp"
#include "app/service/self_update.hpp"
#include "app/service/update_check.hpp"
#include "runtime/thread.hpp"

namespace {

using nlohmann::json;
using namespace tandemdesk;

// Runs one client call per process, chosen by the command word and an exact argument count, and
// turns its result into JSON. This function returns 0 even for a failed call, so callers have to
// read the JSON to learn the outcome; status 2 means the arguments matched no command. The crash
// command prints no JSON: it installs the crash hook and dies, and a later run with body reads the
// record back from the same directory.
int print(const json& j) {
    std::printf("%s\n", j.dump().c_str());
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: service_tool check|update|notices|report|crash|body ...\n");
    return 2;
}

// The volatile target makes the store in crash a side effect that the compiler has to keep,
// although nothing reads the value.
volatile int* g_null = nullptr;

[[noreturn]] void crash(const std::string& mode, const std::string& logs) {
    // Has to come before any of the failures below, or they would happen with no hook in place.
    app::install_crash_hook(logs);
    if (mode == "thread") {
        // An exception that leaves a thread's function calls std::terminate, so the process dies
        // here and the join does not return normally.
        std::thread t([] {
            rt::set_current_thread_name("tandemdesk-x11");
            throw std::runtime_error("display connection lost: broken pipe");
        });
        t.join();
    } else if (mode == "segv") {
        *g_null = 1;
    } else if (mode == "abort") {
        std::abort();
    }
    // Reached for an unknown mode. Exiting with 3 keeps the noreturn promise and sets this case
    // apart from the usage status 2.
    std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    // Drops the program name but keeps the command word, so "check BASE BUILD_TAG" has a size of
    // 3.
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    const auto& what = a[0];
    if (what == "check" && a.size() == 3) {
        auto m = app::update_check(a[1]);
        if (!m) return print({{"ok", false}, {"text", m.error().display()}});
        auto s = app::summarize_update(*m, a[2]);
        return print({{"ok", true}, {"text", s.text}, {"available", s.update_available}});
    }
    if (what == "update" && a.size() == 6) {
        app::SelfUpdateInputs in;
        in.base_url = a[1];
        in.keys = app::parse_update_keys(a[2]);
        in.target = a[3];
        in.cache_dir = a[4];
        in.build_tag = a[5];
        json statuses = json::array();
        // Collects the status texts in the order they arrive. It captures statuses by reference,
        // which works because the array outlives the self_update call.
        in.status = [&](std::string text) { statuses.push_back(text); };
        auto failed = app::self_update(in);
        // self_update returns a value only on failure, so a null error means that it succeeded.
        return print({{"error", failed ? json(*failed) : json(nullptr)}, {"status", statuses}});
    }
    if (what == "notices" && a.size() == 2) {
        auto n = app::fetch_notices(a[1]);
        if (!n) return print({{"ok", false}, {"text", n.error()}});
        json list = json::array();
        for (const auto& x : *n) {
            list.push_back({{"id", x.id}, {"title", x.title}, {"body", x.body}, {"action_label", x.action_label},
                            {"action_url", x.action_url}, {"audience", x.audience}});
        }
        return print({{"ok", true}, {"notices", list}});
    }
    if (what == "report" && a.size() == 4) {
        auto r = app::upload_crash_report(a[1], app::CrashReportTarget{a[2], a[3]});
        if (!r) return print({{"ok", false}, {"text", r.error().display()}});
        return print({{"ok", true}, {"fingerprint", *r}});
    }
    if (what == "body" && a.size() == 2) {
        auto record = app::read_last_crash_record(a[1]);
        // With no record to read, the output is the JSON value null, still with status 0.
        if (!record) return print(nullptr);
        return print(app::crash_report_body(*record));
    }
    // crash does not return, so the usage line below is reached only when no command matched.
    if (what == "crash" && a.size() == 3) crash(a[1], a[2]);
    return usage();
}
