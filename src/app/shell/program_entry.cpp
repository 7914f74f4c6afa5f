// The executable's start, from options to the core task, its front-end run and ordered stop.
#include "app/shell/program_entry.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/config_store.hpp"
#include "app/core/core_task.hpp"
#include "app/log_sweep.hpp"
#include "app/logging.hpp"
#include "app/service/crash_record.hpp"
#include "app/service/diag_listener.hpp"
#include "app/service/self_update.hpp"
#include "app/sessions/listener.hpp"
#include "app/shell/clipboard_watcher.hpp"
#include "app/shell/core_wiring.hpp"
#include "app/shell/headless.hpp"
#include "app/shell/start_config.hpp"
#include "app/shell/start_options.hpp"
#include "app/shell/ui_module.hpp"
#include "app/transfer/receive.hpp"
#include "net/intro.hpp"
#include "platform/desktop/notify.hpp"
#include "platform/fuse/clip_folder_fuse.hpp"
#include "platform/platform_error.hpp"
#include "platform/session_backends.hpp"
#include "platform/desktop/self_install.hpp"
#include "platform/desktop/single_instance.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::app {

namespace {

constexpr std::string_view k_target = "tandemdesk";
constexpr std::string_view k_clipboard_sync_target = "tandemdesk_app::clipboard_sync";
constexpr std::string_view k_busy_body = "Tandemdesk is already running — look for it in the tray.";
// The core gets this long to act on Quit before the runtime is shut down under it, so
// that its own stop (control handed back, keep-awake released) normally runs.
constexpr std::chrono::seconds k_core_stop_wait{2};
constexpr std::size_t k_worker_threads = 2;
constexpr std::size_t k_blocking_threads = 16;

int fail(std::string_view text) {
    fmt::print(stderr, "Error: {}\n", text);
    std::fflush(stderr);
    return 1;
}

int print_identity() {
    auto identity = load_or_create_identity();
    fmt::print("uuid:        {}\nfingerprint: {}\n", identity->device_id().to_string(), identity->fingerprint());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void log_stop_signal(const std::expected<int, std::string>& signal) {
    if (signal) {
        rt::log::info(k_target, "stop requested", {rt::log::field("signal", ::sigabbrev_np(*signal))});
    } else {
        rt::log::error(k_target, fmt::format("cannot wait for the stop signals: {} — stopping", signal.error()));
    }
}

// The installation as the platform does it, with the desktop module beside the program.
platform::InstallHost install_host() {
    auto host = platform::InstallHost::from_process();
    host.companions = {std::string(k_ui_module_file)};
    return host;
}

void wait_for_stop_signal(StopSignals& stop_signals) { log_stop_signal(stop_signals.wait()); }

// The front end runs on this thread; SIGINT and SIGTERM (blocked everywhere) are read by a
// thread of their own, which asks the front end to stop as a quit from the tray would.
std::expected<void, std::string> run_front_end(const UiRun& ui, StopSignals& stop_signals, UiRunInputs inputs) {
    std::atomic<bool> finished{false};
    std::atomic<bool> woken{false};
    std::jthread signal_thread([&] {
        auto signal = stop_signals.wait();
        woken = true;
        // Our own wake-up call once the front end has ended says nothing.
        if (finished) return;
        log_stop_signal(signal);
        if (ui.request_stop) ui.request_stop();
    });
    auto ran = ui.run(std::move(inputs));
    finished = true;
    // The reader still waits: a signal of our own (blocked, so it only reaches the
    // descriptor) lets it go.
    if (!woken) ::kill(::getpid(), SIGTERM);
    return ran;
}

}  // namespace

int program_entry(int argc, char** argv, const UiRun& ui) {
    const auto options = read_start_options(argc, argv);
    if (options.unknown) {
        fmt::print(stderr, "unknown option: {}\n{}", *options.unknown, start_usage());
        std::fflush(stderr);
        return 2;
    }
    if (options.help) {
        fmt::print("{}", start_usage());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options.print_identity) return print_identity();
    if (options.refused_mode) return fail(platform::PlatformError::unsupported(*options.refused_mode).text());

    // Before any thread exists, so that every later thread inherits the mask and the
    // two signals reach only the descriptor read below.
    auto stop_signals = StopSignals::block();
    if (!stop_signals) return fail(fmt::format("cannot block the stop signals: {}", stop_signals.error()));

    platform::remember_arguments(argc, argv);
    if (!platform::self_install_disabled() && platform::self_install(install_host()) == platform::InstallOutcome::End) {
        return 0;
    }

    std::signal(SIGHUP, SIG_IGN);

    const auto logs = logs_dir();
    std::error_code ignored;
    std::filesystem::create_directories(logs, ignored);
    const auto swept = sweep_logs(logs);
    auto log_guard = install_logging(logs, swept);
    install_crash_hook(logs);
    rt::log::info(k_target, "Tandemdesk starting", {rt::log::field("version", net::k_app_version)});

    auto lock = platform::acquire_instance_lock(config_dir());
    if (lock.state() == platform::InstanceLock::State::Busy) {
        rt::log::info(k_target, "another Tandemdesk already runs for this config dir — exiting");
        platform::notify_desktop("Tandemdesk", k_busy_body);
        return 0;
    }

    // A clip folder an earlier run left mounted answers ENOTCONN until detached; only the
    // lock holder may touch it.
    platform::detach_stale_clip_folder(platform::clip_mountpoint());

    auto config = load_start_config(config_path());
    apply_node_name(config, host_node_name());
    const bool start_hidden = options.autostart && config.launch_at_login;
    const bool headless = options.headless || !ui.run;

    // Loaded once, after the lock (which keeps two copies from making two keys in one
    // folder), and this very object handed to the core.
    auto identity = load_or_create_identity();
    const auto public_key = identity->public_key();

    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = k_worker_threads,
                                                                   .blocking_threads = k_blocking_threads});
    } catch (const std::exception& e) {
        return fail(fmt::format("cannot start the runtime: {}", e.what()));
    }
    auto channels = make_core_channels();

    // The watcher's own events need a sender, which the core's channel set does not keep.
    auto clipboard_events = rt::make_unbounded_channel<ClipboardWatcherEvent>();
    channels.rx.clipboard = std::move(clipboard_events.receiver);

    const auto drop_dir = resolve_drop_folder(config.drop_folder);
    std::optional<std::jthread> clipboard_thread;
    {
        auto watcher = start_clipboard_watcher(std::move(channels.clipboard_commands), drop_dir,
                                               platform::open_desktop_clipboard(), std::move(clipboard_events.sender));
        if (watcher) {
            clipboard_thread.emplace(std::move(*watcher));
        } else {
            rt::log::error(k_clipboard_sync_target, fmt::format("cannot spawn clipboard watcher: {}", watcher.error()));
        }
    }

    if (const auto cache = user_cache_dir()) remove_stale_staging_dirs(*cache);
    // An earlier run's staging is set aside before the core can accept a transfer into it,
    // then removed in the background.
    (void)prepare_partial_root(drop_dir);
    runtime->spawn(remove_old_partials_task(run_on_pool(*runtime), drop_dir), "staging-cleanup");
    const bool auto_discover = config.auto_discover;
    const auto diag_port = config.diag_port;
    std::optional<Config> ui_config;
    if (!headless) ui_config = config;
    CoreInputs inputs{std::move(config), std::move(channels.rx), std::move(channels.tx), drop_dir,
                      entry_core_services(std::move(identity), logs)};
    inputs.services.runtime = runtime.get();
    inputs.services.start_job = [rt = runtime.get()](std::function<void()> job) {
        rt->spawn(
            [](rt::Runtime& on, std::function<void()> fn) -> asio::awaitable<void> {
                co_await on.spawn_blocking(std::move(fn));
            }(*rt, std::move(job)),
            "service-job");
    };
    const auto core = runtime->spawn(run_core(std::move(inputs)), "core");
    if (diag_port) runtime->spawn(run_diag_listener(*diag_port, channels.commands), "diag-listener");

    auto commands = std::move(channels.commands);
    if (headless) {
        // Without windows the UI event channel is drained so that the core never waits on
        // it, and only errors are worth a line.
        runtime->spawn(drain_ui_events(std::move(channels.ui)), "ui-events");
        if (auto_discover) (void)commands.try_send(cmd::StartDiscovery{});
        wait_for_stop_signal(*stop_signals);
    } else {
        auto ran = run_front_end(ui, *stop_signals,
                                 UiRunInputs{.start_hidden = start_hidden,
                                             .config = std::move(*ui_config),
                                             .commands = commands,
                                             .ui_events = std::move(channels.ui),
                                             .runtime = runtime.get(),
                                             .public_key = public_key});
        if (!ran) {
            // Released as in the ordered stop, without asking the core to quit.
            commands = CommandSender();
            runtime->shutdown();
            clipboard_thread.reset();
            platform::unmount_process_clip_folder();
            runtime.reset();
            lock.close();
            log_guard.release();
            return fail(ran.error());
        }
    }

    (void)commands.try_send(cmd::Quit{});
    commands = CommandSender();
    (void)wait_for_task(core, k_core_stop_wait);
    runtime->shutdown();
    // The core's clipboard sender went with the runtime, which ends the watcher.
    clipboard_thread.reset();
    // Pastes from the clip folder end here rather than on a dead mount.
    platform::unmount_process_clip_folder();
    runtime.reset();
    lock.close();
    log_guard.release();
    return 0;
}

}  // namespace tandemdesk::app
