// Drives keep-awake from the outside for test_keep_awake.py. Reads one command per line
// on stdin and answers with one JSON line each on stdout; every log record is printed
// as a JSON line too ({"log": {"level", "target", "message"}}), from whichever thread
// wrote it.
//
//   want on|off        platform::set_keep_awake, the process-wide path with its thread
//   batch on|off ...   queues all values on a fresh channel, then runs the loop on this
//                      thread with one worker kept across batches until the batch is
//                      drained: {"batch": "done", "current": bool, "cookie": n|null}
//   threads            {"threads": [the comm of every thread of this process]}
//   quit
// The session bus is DBUS_SESSION_BUS_ADDRESS.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/keep_awake.hpp"
#include "platform/desktop/power_loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"

namespace {

using namespace tandemdesk;
using nlohmann::json;

std::mutex g_out;

void emit(const json& line) {
    std::lock_guard lock(g_out);
    std::cout << line.dump() << std::endl;
}

class JsonLogSink final : public rt::log::Sink {
public:
    void write(const rt::log::Record& r) override {
        emit(json{{"log", {{"level", std::string(rt::log::level_name(r.level))},
                           {"target", r.target},
                           {"message", r.message}}}});
    }
};

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

}  // namespace

int main() {
    rt::log::set_sink(std::make_shared<JsonLogSink>());
    rt::log::set_max_level(rt::log::Level::Debug);
    platform::KeepAwakeWorker worker;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::vector<bool> values;
        bool bad = false;
        for (std::string w; words >> w;) {
            if (w == "on" || w == "off") {
                values.push_back(w == "on");
            } else {
                bad = true;
            }
        }
        if (command == "want" && values.size() == 1 && !bad) {
            platform::set_keep_awake(values[0]);
            emit(json{{"want", "done"}});
        } else if (command == "batch" && !values.empty() && !bad) {
            auto [tx, rx] = rt::make_unbounded_channel<bool>();
            for (bool v : values) (void)tx.try_send(v);
            tx = {};
            platform::run_keep_awake_loop(rx, worker);
            json cookie = nullptr;
            if (auto c = worker.cookie()) cookie = *c;
            emit(json{{"batch", "done"}, {"current", worker.current()}, {"cookie", cookie}});
        } else if (command == "threads") {
            emit(json{{"threads", thread_names()}});
        } else if (command == "quit") {
            break;
        } else {
            emit(json{{"error", "unknown command: " + line}});
        }
    }
    return 0;
}
