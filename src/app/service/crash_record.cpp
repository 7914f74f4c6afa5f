// The crash hook: terminate and fatal-signal records to crashes.log and last-crash.txt.
#include "app/service/crash_record.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/service/curl.hpp"
#include "app/service_settings.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::app {

namespace fs = std::filesystem;

namespace {

// Crash records come from a fatal signal, from std::terminate, from a crashed task or from a
// direct call, and all end in write_record, which appends to one file and overwrites the other.
// install_crash_hook has to run before the hooks can work: it fills the buffers and saves the
// earlier handlers that the fatal paths read. Those paths share one flag so that a crash is
// recorded once, while the non-fatal writers take a mutex. read_last_crash_record gets the newest
// record back, and two text helpers hide home folders and shorten text.
constexpr std::size_t k_record_tail = 262'144;
constexpr int k_fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int k_max_frames = 64;

// Everything the fatal paths touch, made before any crash.
struct HookPaths {
    char logs[PATH_MAX] = {};
    char crashes[PATH_MAX] = {};
    char last[PATH_MAX] = {};
    char version[128] = {};
};

HookPaths g_paths;
std::atomic<bool> g_installed{false};
// Set by the first fatal path to arrive. on_terminate ends in abort, whose SIGABRT reaches
// on_fatal_signal; the flag keeps that from writing a second record.
std::atomic<bool> g_fatal_written{false};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[NSIG];
// A stack overflow raises SIGSEGV with no room left for a handler, so the handler gets this stack
// instead.
alignas(16) char g_alt_stack[64 * 1024];
// The non-fatal path (a task crash) may run on several threads at once.
std::mutex g_record_mutex;

// Cuts text that does not fit to size - 1 bytes and adds the zero; size must be at least 1, or the
// subtraction wraps.
void copy_text(char* into, std::size_t size, std::string_view text) {
    const auto n = std::min(text.size(), size - 1);
    std::memcpy(into, text.data(), n);
    into[n] = '\0';
}

void fill_paths(HookPaths& p, const fs::path& logs_dir) {
    copy_text(p.logs, sizeof p.logs, logs_dir.string());
    copy_text(p.crashes, sizeof p.crashes, crashes_log_path(logs_dir).string());
    copy_text(p.last, sizeof p.last, last_crash_path(logs_dir).string());
    copy_text(p.version, sizeof p.version, version_text());
}

// write may take only part: if 60 of 100 bytes go out, the loop continues with the other 40. An
// interrupted call is repeated; any other error drops the rest.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// The one line of last-crash.txt must stay one line.
void write_one_line(int fd, const char* text) {
    for (const char* p = text; *p; ++p) {
        const char c = (*p == '\n' || *p == '\r') ? ' ' : *p;
        write_all(fd, &c, 1);
    }
}

// Digits come out lowest first and are then reversed: 407 gives 7, 0, 4. The do loop makes 0 print
// as one digit, and 24 bytes hold the 20 digits of the largest 64-bit value.
void write_decimal(int fd, unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    write_all(fd, out, static_cast<std::size_t>(n));
}

// mkdir -p with system calls only.
void make_folders(const char* path) {
    char prefix[PATH_MAX];
    const std::size_t len = std::strlen(path);
    // Starts at 1 to skip a leading slash: /a/b makes /a at i = 2 and /a/b at i = 4. Results are
    // ignored, since the folder may exist already and a real failure shows when the file is
    // opened.
    for (std::size_t i = 1; i <= len; ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        std::memcpy(prefix, path, i);
        prefix[i] = '\0';
        ::mkdir(prefix, 0777);
    }
}

// Async-signal-safe: system calls, no allocation, backtrace primed at install.
void write_record(const HookPaths& p, const char* thread, const char* message) {
    if (!thread || !*thread) thread = "unnamed";
    void* frames[k_max_frames];
    const int depth = ::backtrace(frames, k_max_frames);
    const std::time_t now = std::time(nullptr);
    make_folders(p.logs);
    const int fd = ::open(p.crashes, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // read_last_crash_record searches for this opening marker; change both together.
        write_text(fd, "---- crash\ntime:      ");
        write_decimal(fd, now > 0 ? static_cast<unsigned long long>(now) : 0);
        write_text(fd, " (unix seconds)\nversion:   ");
        write_text(fd, p.version);
        write_text(fd, "\nthread:    ");
        write_text(fd, thread);
        write_text(fd, "\nlocation:  unknown\nmessage:   ");
        write_text(fd, message);
        write_text(fd, "\nbacktrace:\n");
        ::backtrace_symbols_fd(frames, depth, fd);
        write_text(fd, "\n");
        ::close(fd);
    }
    const int last = ::open(p.last, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
    if (last >= 0) {
        write_text(last, p.version);
        write_text(last, " — ");
        write_one_line(last, message);
        write_text(last, " at unknown\n");
        ::close(last);
    }
}

const char* signal_message(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "fatal signal SIGSEGV";
        case SIGBUS:
            return "fatal signal SIGBUS";
        case SIGFPE:
            return "fatal signal SIGFPE";
        case SIGILL:
            return "fatal signal SIGILL";
        case SIGABRT:
            return "fatal signal SIGABRT";
        default:
            return "fatal signal";
    }
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    const int saved_errno = errno;
    if (!g_fatal_written.exchange(true)) {
        // The kernel's copy of the name (15 bytes); the full one needs allocation.
        char name[32] = {};
        ::prctl(PR_GET_NAME, name, 0, 0, 0);
        write_record(g_paths, name, signal_message(sig));
    }
    // Put the earlier action back and raise again: it runs once this handler returns
    // (the signal is blocked until then), and a fault re-executes into it.
    ::sigaction(sig, &g_previous_actions[sig], nullptr);
    ::raise(sig);
    errno = saved_errno;
}

[[noreturn]] void on_terminate() {
    if (!g_fatal_written.exchange(true)) {
        // Stands when terminate was called without an exception or with one not derived from
        // std::exception.
        std::string message(k_no_panic_message);
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
        }
        const auto thread = rt::current_thread_name();
        write_record(g_paths, thread.c_str(), message.c_str());
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

fs::path crashes_log_path(const fs::path& logs_dir) { return logs_dir / "crashes.log"; }
fs::path last_crash_path(const fs::path& logs_dir) { return logs_dir / "last-crash.txt"; }

void install_crash_hook(const fs::path& logs_dir) {
    // A second install would save our own handlers as the previous ones, and each would then hand
    // over to itself endlessly. The first folder therefore stays in force.
    if (g_installed.exchange(true)) return;
    fill_paths(g_paths, logs_dir);
    // The first backtrace loads the unwinder, which allocates: never in a handler.
    void* prime[2];
    (void)::backtrace(prime, 2);

    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&alt, nullptr);
    for (int sig : k_fatal_signals) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        // Without SA_NODEFER the signal stays blocked while its handler runs, which the raise in
        // on_fatal_signal relies on.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, &g_previous_actions[sig]);
    }
    g_previous_terminate = std::set_terminate(on_terminate);

    // The new hook must exist before the old one is returned, so the lambda shares a slot that the
    // assignment fills.
    auto previous = std::make_shared<rt::TaskCrashHook>();
    *previous = rt::set_task_crash_hook([previous](const rt::TaskCrash& crash) {
        {
            // Released before the earlier hook runs, so that hook may itself call
            // write_crash_record without deadlock. The fatal paths skip this mutex, as the crashed
            // thread might hold it.
            std::lock_guard lock(g_record_mutex);
            write_record(g_paths, crash.thread.c_str(), crash.what.c_str());
        }
        if (*previous) (*previous)(crash);
    });
}

void write_crash_record(const fs::path& logs_dir, std::string_view thread, std::string_view message) {
    HookPaths paths;
    fill_paths(paths, logs_dir);
    // write_record needs zero-terminated text, which a view does not promise.
    const std::string t(thread);
    const std::string m(message);
    std::lock_guard lock(g_record_mutex);
    write_record(paths, t.c_str(), m.c_str());
}

// Looks for a home prefix at each position and puts a placeholder for prefix and user name,
// keeping the rest: of /home/user1/x.log, /x.log remains after it.
std::string redact_home_paths(std::string_view text) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto rest = text.substr(i);
        std::size_t prefix = 0;
        bool unix_home = false;
        if (rest.starts_with("/Users/")) {
            prefix = 7;
            unix_home = true;
        } else if (rest.starts_with("/home/")) {
            prefix = 6;
            unix_home = true;
        } else if (rest.size() > 8 && letter(rest[0]) && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/')) {
            bool users = true;
            // Compares positions 3 to 7 without regard to case; drive, colon, separator, five
            // letters and the closing separator make the prefix 9 characters.
            for (std::size_t k = 0; k < 5 && users; ++k) users = lower(rest[3 + k]) == "users"[k];
            if (users && (rest[8] == '\\' || rest[8] == '/')) prefix = 9;
        }
        if (prefix == 0) {
            out.push_back(text[i++]);
            continue;
        }
        out.append("<home>");
        i += prefix;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '/' || c == '\\' || c == '`') break;
            // A Unix name also ends at blanks and punctuation, so text after a path survives; a
            // Windows name may contain spaces and runs on to a separator, quote or line end.
            if (unix_home && (c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == ',' || c == ';' || c == ':' ||
                              c == '(' || c == ')')) {
                break;
            }
            ++i;
        }
    }
    return out;
}

std::string_view truncate_at_char_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte dropped. If it is a UTF-8 continuation byte, the cut moves back
    // to the lead byte: bytes 61 C3 A9 with limit 2 give just 61.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::optional<std::string> read_last_crash_record(const fs::path& logs_dir) {
    std::ifstream in(crashes_log_path(logs_dir), std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(in.tellg());
    // A file of 300000 bytes is read from offset 37856. The tail may begin in mid-record, as only
    // the last marker in it counts.
    const std::uint64_t start = size > k_record_tail ? size - k_record_tail : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    const auto text = lossy_text(bytes);
    const auto at = text.rfind("---- crash");
    if (at == std::string::npos) return std::nullopt;
    const auto record = trim_blank(std::string_view(text).substr(at));
    if (record.empty()) return std::nullopt;
    return std::string(record);
}

}  // namespace tandemdesk::app
