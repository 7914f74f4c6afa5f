// Self-installation: copy to ~/.local/bin, menu entry and icons, then start the copy.
#include "platform/desktop/self_install.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/packet_text.hpp"
#include "platform/file_mode.hpp"
#include "platform/icons.hpp"
#include "runtime/process.hpp"

namespace tandemdesk::platform {

namespace fs = std::filesystem;

namespace {

// Decides at start-up whether the running program hands over to a copy in the user's own bin
// folder or carries on where it is. self_install checks the opt-out, compares the running path
// with the installed one, and either lets install_and_start copy, register and launch the program,
// or falls through to refresh the menu entry for the path in use. Everything asked of the process
// goes through an InstallHost, which from_process fills with the real functions. The argument list
// below is the shared state, guarded by this mutex; remember_arguments has to run before
// from_process for its list to be the one used.
std::mutex g_arguments_mutex;
// None means remember_arguments has not run, which differs from a remembered empty list: only none
// sends process_arguments to /proc.
std::optional<std::vector<std::string>> g_arguments;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_utf8(std::string_view text) { return core::text::is_utf8(bytes_of(text)); }

std::string as_text(const fs::path& path) { return core::text::lossy_utf8(bytes_of(path.native())); }

// The kernel ends each argument with a NUL, so "prog\0\0x\0" becomes "prog", "" and "x"; empty
// arguments keep their place. A failed read gives an empty list, not an error.
std::vector<std::string> arguments_from_proc() {
    std::vector<std::string> args;
    auto cmdline = read_whole_file("/proc/self/cmdline");
    if (!cmdline) return args;
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        // The last piece had no NUL. Without this break, npos + 1 would wrap to 0, nothing would
        // be removed, and the loop would never end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return args;
}

// Returns a copy, so the caller holds no reference into the guarded list. What is read from /proc
// is not stored, so a later remember_arguments still takes effect.
std::vector<std::string> process_arguments() {
    std::lock_guard lock(g_arguments_mutex);
    if (g_arguments) return *g_arguments;
    return arguments_from_proc();
}

// Keeps unset (none) apart from set but empty (""), which disabled_for depends on. The value is
// copied because a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> process_env(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

// The variable's presence decides, so even "0" disables. The option has to match a whole argument:
// "--no-install=1" does not count.
bool disabled_for(const InstallHost& host) {
    if (host.env("TANDEMDESK_NO_INSTALL")) return true;
    // A byte comparison: an argument that is not valid UTF-8 cannot equal the option.
    return std::ranges::find(host.arguments, std::string_view("--no-install")) != host.arguments.end();
}

// "/home/u//" gives "/home/u/.local/bin/tandemdesk". Trailing slashes go because self_install
// compares this text with the resolved path of the executable, which has no doubled slashes.
std::optional<std::string> installed_program_path_for(const InstallHost& host) {
    auto home = host.env("HOME");
    if (!home || !is_utf8(*home)) return std::nullopt;
    while (!home->empty() && home->back() == '/') home->pop_back();
    return *home + "/.local/bin/tandemdesk";
}

// An XDG_DATA_HOME that is empty or not valid UTF-8 counts as unset and falls back to HOME. None
// makes install_menu_entry do nothing.
std::optional<fs::path> data_home_for(const InstallHost& host) {
    if (auto xdg = host.env("XDG_DATA_HOME"); xdg && !xdg->empty() && is_utf8(*xdg)) return fs::path(*xdg);
    if (auto home = host.env("HOME")) return fs::path(*home) / ".local" / "share";
    return std::nullopt;
}

// Call this straight after the failed call: a close or unlink in between may overwrite errno. That
// is why the callers store the result before they clean up.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Contents and permission bits of `from` into a new file `to`.
std::expected<void, std::error_code> copy_program(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const auto error = last_error();
        ::close(in);
        return std::unexpected(error);
    }
    // A leftover of an earlier process with our pid (or a link planted there) is
    // replaced, never written through.
    ::unlink(to.c_str());
    // O_EXCL makes the open fail if something, even a link, has appeared at this name since the
    // unlink.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const auto error = last_error();
        ::close(in);
        return std::unexpected(error);
    }
    std::error_code error;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = last_error();
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than offered: with n = 65536 and a first write of 40000, the
        // second starts at offset 40000 with 25536 left.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                error = last_error();
                break;
            }
            done += w;
        }
        // The break above leaves only the write loop; this one ends the reading too.
        if (error) break;
    }
    // The umask narrowed the bits open() gave the file.
    if (!error && ::fchmod(out, st.st_mode & 07777) != 0) error = last_error();
    // Some file systems report a failed write only at close, so its result counts, but never in
    // place of an earlier error. EINTR is no failure here, since Linux has released the descriptor
    // by then.
    if (::close(out) != 0 && !error && errno != EINTR) error = last_error();
    ::close(in);
    // A partly written file stays behind on error; the caller removes it.
    if (error) return std::unexpected(error);
    return {};
}

// Copies the running program to ~/.local/bin/tandemdesk and starts it there; the text
// on failure names the step.
std::expected<void, std::string> install_and_start(const InstallHost& host) {
    const auto exe = host.current_exe();
    if (!exe) return std::unexpected(fmt::format("current_exe: {}", io_error_text(exe.error())));
    const auto installed_text = installed_program_path_for(host);
    if (!installed_text) return std::unexpected(std::string("HOME is not set"));
    const fs::path installed(*installed_text);
    const fs::path folder = installed.parent_path();
    if (folder.empty()) return std::unexpected(std::string("canonical path has no parent"));

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("creating the install directory: {}", io_error_text(ec)));

    // Each file by a copy renamed into place: a start that races us sees the old one or the
    // new one, never half.
    const auto place = [&](const fs::path& from, const fs::path& to, std::string_view what) -> std::expected<void, std::string> {
        // The temporary file lies in the target's own folder because rename cannot cross file
        // systems. The pid keeps two simultaneous starts apart: pid 4711 writes
        // ".tandemdesk.new-4711".
        const fs::path temporary = folder / fmt::format(".{}.new-{}", to.filename().native(), host.pid);
        if (auto copied = copy_program(from, temporary); !copied) {
            ::unlink(temporary.c_str());
            return std::unexpected(fmt::format("copying into the install directory: {}", io_error_text(copied.error())));
        }
        (void)set_file_mode(temporary, 0755);
        // Rename swaps the directory entry only, so an installed copy that is still running keeps
        // its old file, where writing into it would fail as busy.
        if (::rename(temporary.c_str(), to.c_str()) != 0) {
            const auto error = last_error();
            ::unlink(temporary.c_str());
            return std::unexpected(fmt::format("installing {}: {}", what, io_error_text(error)));
        }
        return {};
    };
    if (auto placed = place(*exe, installed, "the new binary"); !placed) return placed;
    // A companion that is absent is skipped, but one that cannot be copied ends the installation.
    // The new binary is in place by then, though not started.
    for (const auto& name : host.companions) {
        const fs::path from = exe->parent_path() / name;
        if (!fs::is_regular_file(from, ec)) continue;
        if (auto placed = place(from, folder / name, name); !placed) return placed;
    }

    // Done before the start, and with the installed path, so the menu already names the copy when
    // it comes up.
    install_menu_entry(*installed_text, host);

    // The copy runs in this start's place, so it gets the same options ("--headless"
    // must not turn into a windowed start).
    std::vector<std::string> argv{*installed_text};
    // Only argv[0] changes: {"./tandemdesk", "--headless"} becomes the installed path followed by
    // "--headless". The check for empty keeps begin() + 1 from passing the end.
    if (!host.arguments.empty()) argv.insert(argv.end(), host.arguments.begin() + 1, host.arguments.end());
    if (auto started = host.start_detached(argv); !started) {
        return std::unexpected(fmt::format("launching the installed copy: {}", io_error_text(started.error())));
    }
    return {};
}

// Compares device and inode after following links, so two spellings of one file match. If either
// path cannot be read the answer is false, which is what a first installation gets.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

void remember_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr) args.emplace_back(argv[i]);
    }
    std::lock_guard lock(g_arguments_mutex);
    g_arguments = std::move(args);
}

// Fills in just what disabled_for reads. The other functions of this host stay empty and would
// throw if called.
bool self_install_disabled() {
    InstallHost host;
    host.env = process_env;
    host.arguments = process_arguments();
    return disabled_for(host);
}

// Compares whole pieces: "/home/u/build/x/bin/prog" matches, "/home/u/builds/prog" does not. The
// last piece is tested as well, so a program file named "build" also counts.
bool is_build_tree_path(std::string_view path) {
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "target" || piece == "build") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

std::optional<std::string> installed_program_path() {
    InstallHost host;
    host.env = process_env;
    return installed_program_path_for(host);
}

std::expected<std::string, std::string> current_exe_text() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("current_exe: {}", io_error_text(ec)));
    return as_text(path);
}

std::string desktop_exec_value(std::string_view exe_path) {
    if (exe_path.find(' ') != std::string_view::npos) return fmt::format("\"{}\"", exe_path);
    return std::string(exe_path);
}

// install_menu_entry compares this text byte for byte with the file on disk, so any change of
// wording here rewrites the entry at the next start. The Icon value has to stay the base name of
// the PNG files written there.
std::string menu_entry_content(std::string_view exe_path) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tandemdesk\n"
        "Comment=Control multiple computers with one mouse and keyboard\n"
        "Exec={}\n"
        "Icon=tandemdesk\n"
        "Terminal=false\n"
        "Categories=Utility;\n"
        "Keywords=kvm;mouse;keyboard;clipboard;input;sharing;\n"
        "StartupNotify=false\n"
        "StartupWMClass=tandemdesk\n",
        desktop_exec_value(exe_path));
}

// Arguments and pid are taken once, here, while the executable link and the environment are read
// at each call. The companions stay empty for the caller to add.
InstallHost InstallHost::from_process() {
    InstallHost host;
    host.env = process_env;
    host.arguments = process_arguments();
    host.pid = ::getpid();
    host.current_exe = []() -> std::expected<fs::path, std::error_code> {
        std::error_code ec;
        auto path = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(ec);
        return path;
    };
    // A new session is a process group of its own too, and the copy keeps running
    // when the terminal that started us goes away.
    host.start_detached = [](const std::vector<std::string>& argv) { return rt::spawn_detached(argv); };
    host.run_to_end = [](const std::vector<std::string>& argv) {
        // Waited for, but a hung helper must not keep the program from starting.
        (void)rt::run_process(argv, "", std::chrono::seconds(60));
    };
    host.notice = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    return host;
}

void install_menu_entry(std::string_view exe_path) { install_menu_entry(exe_path, InstallHost::from_process()); }

// The icons come first because an unchanged menu entry returns early; a missing icon is thus
// restored even when the entry is up to date.
void install_menu_entry(std::string_view exe_path, const InstallHost& host) {
    const auto data_home = data_home_for(host);
    if (!data_home) return;
    std::error_code ec;

    for (const auto& icon : app_icons()) {
        const fs::path folder = *data_home / "icons" / "hicolor" / icon.size / "apps";
        const fs::path file = folder / "tandemdesk.png";
        // The length stands for the content: reading three images at every start to
        // compare them would buy nothing.
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == icon.png.size()) continue;
        fs::create_directories(folder, ec);
        const std::string_view bytes(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
        (void)write_whole_file(file, bytes);
    }

    const auto content = menu_entry_content(exe_path);
    const fs::path folder = *data_home / "applications";
    const fs::path file = folder / "tandemdesk.desktop";
    // Returning here also saves running update-desktop-database at every start; it runs only after
    // the entry has been written.
    if (auto existing = read_whole_file(file); existing && is_utf8(*existing) && *existing == content) return;
    fs::create_directories(folder, ec);
    if (!write_whole_file(file, content)) return;
    const std::vector<std::string> argv{"update-desktop-database", folder.string()};
    host.run_to_end(argv);
}

InstallOutcome self_install() { return self_install(InstallHost::from_process()); }

// End is returned only once the copy has been started. Every other path, including an unreadable
// executable link or an unusable HOME, continues in this process.
InstallOutcome self_install(const InstallHost& host) {
    if (disabled_for(host)) return InstallOutcome::Continue;

    if (const auto exe = host.current_exe()) {
        const auto text = as_text(*exe);
        const auto installed = installed_program_path_for(host);
        // Also "installed" when a link in HOME makes the resolved path differ from the
        // text: copying the program onto itself would start it again, and again.
        if (!is_build_tree_path(text) && installed && text != *installed && !same_file(*exe, *installed)) {
            const auto done = install_and_start(host);
            if (done) return InstallOutcome::End;
            host.notice(fmt::format("Tandemdesk: install step skipped ({}) — running in place", done.error()));
        }
    }

    const auto exe = host.current_exe();
    if (!exe) return InstallOutcome::Continue;
    const auto text = as_text(*exe);
    // Also reached after a failed installation. If only the launch failed, the entry already names
    // the copy, and this points it back at the program that is really running.
    if (!is_build_tree_path(text)) install_menu_entry(text, host);
    return InstallOutcome::Continue;
}

}  // namespace tandemdesk::platform
