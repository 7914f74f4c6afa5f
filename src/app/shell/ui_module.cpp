// Opening the desktop front end's module beside the executable, and copying it on installation.
#include "app/shell/ui_module.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tandemdesk::app {

namespace fs = std::filesystem;

namespace {

// The module's front end once open; a stop asked for before that waits here.
struct ModuleFrontEnd {
    std::mutex mutex;
    UiRun loaded;
    bool stop_asked = false;
};

std::expected<fs::path, std::string> running_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("current_exe: {}", ec.message()));
    return exe;
}

}  // namespace

fs::path ui_module_path(const fs::path& exe) { return exe.parent_path() / k_ui_module_file; }

std::expected<UiRun, std::string> load_ui_module(const fs::path& path) {
    // Every symbol bound now: a module that misses one fails here with its name, not in the
    // middle of a run.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // The loader's text names the path and why ("…: cannot open shared object file: …").
        const char* why = ::dlerror();
        return std::unexpected(why != nullptr ? std::string(why) : path.string());
    }
    auto* entry = reinterpret_cast<UiModuleEntry>(::dlsym(handle, k_ui_module_entry));
    if (entry == nullptr) {
        return std::unexpected(fmt::format("{}: no entry {}", path.string(), k_ui_module_entry));
    }
    UiRun run;
    if (!entry(ui_layout_stamp(), &run) || !run.run) {
        return std::unexpected(fmt::format("{} belongs to another build of Tandemdesk", path.string()));
    }
    return run;
}

UiRun desktop_ui_module() {
    auto front_end = std::make_shared<ModuleFrontEnd>();
    UiRun out;
    out.run = [front_end](UiRunInputs inputs) -> std::expected<void, std::string> {
        auto exe = running_executable();
        if (!exe) return std::unexpected(exe.error());
        auto loaded = load_ui_module(ui_module_path(*exe));
        if (!loaded) {
            return std::unexpected(fmt::format(
                "cannot load the desktop front end: {} — start with --headless to run without windows",
                loaded.error()));
        }
        bool stop_asked = false;
        {
            std::lock_guard lock(front_end->mutex);
            front_end->loaded = *loaded;
            stop_asked = front_end->stop_asked;
        }
        // The module's own stop may be asked before its run: it then ends at once.
        if (stop_asked && loaded->request_stop) loaded->request_stop();
        return loaded->run(std::move(inputs));
    };
    out.request_stop = [front_end] {
        std::function<void()> stop;
        {
            std::lock_guard lock(front_end->mutex);
            front_end->stop_asked = true;
            stop = front_end->loaded.request_stop;
        }
        if (stop) stop();
    };
    return out;
}

}  // namespace tandemdesk::app
