// Landing received files in the drop folder under free names, never replacing anything.
#include "app/transfer/land.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/state/log_targets.hpp"
#include "core/sanitize.hpp"
#include "runtime/log.hpp"
#include "runtime/unique_fd.hpp"

namespace tandemdesk::app {

namespace fs = std::filesystem;

namespace {

using rt::log::field;

constexpr std::string_view k_files_received = "Tandemdesk — files received";
constexpr std::string_view k_temp_prefix = ".tandemdesk-landing-";

std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

using Fd = rt::UniqueFd;

// Copies a regular file to `to`, which must not exist yet; keeps the permission bits.
std::error_code copy_regular_file(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return errno_code();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno_code();
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0) return errno_code();
    std::array<char, 256 * 1024> buffer;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno_code();
        }
        if (got == 0) break;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(out.get(), buffer.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno_code();
            }
            put += n;
        }
    }
    return out.close();
}

// The entry copied to a hidden name in the drop folder, made on the spot (O_EXCL, mkdir)
// so that no other landing can take it; the temporary path.
std::expected<fs::path, std::error_code> copy_to_temp(const fs::path& source, const fs::path& drop_dir) {
    static std::atomic<unsigned> counter{0};
    std::error_code error;
    const auto status = fs::symlink_status(source, error);
    if (error) return std::unexpected(error);
    const bool folder = fs::is_directory(status);
    if (!folder && !fs::is_regular_file(status)) return std::unexpected(errno_code(ENOTSUP));
    for (int tries = 0; tries < 100; ++tries) {
        const auto temp = drop_dir / fmt::format("{}{}-{}", k_temp_prefix, ::getpid(), counter++);
        if (folder) {
            if (::mkdir(temp.c_str(), 0700) != 0) {
                if (errno == EEXIST) continue;
                return std::unexpected(errno_code());
            }
            error = copy_folder_recursive(source, temp);
            // Made private while it filled; it lands with the source's permissions.
            if (!error && ::chmod(temp.c_str(), static_cast<mode_t>(status.permissions()) & 0777) != 0) {
                error = errno_code();
            }
        } else {
            error = copy_regular_file(source, temp);
            if (error == std::errc::file_exists) continue;  // nothing of ours was made
        }
        if (!error) return temp;
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        return std::unexpected(error);
    }
    return std::unexpected(errno_code(EEXIST));
}

// Moves `from` to the first free name of the `name` series in `drop_dir`, starting at
// number `n`; the name it took. EEXIST from the rename means someone took that name
// meanwhile: the next number is tried.
std::expected<fs::path, std::error_code> place(const fs::path& from, const fs::path& drop_dir, const std::string& name,
                                               unsigned& n, const land_detail::RenameNoReplace& rename) {
    for (;; ++n) {
        const auto to = drop_dir / (n == 1 ? name : numbered_name(name, n));
        if (exists_no_follow(to)) continue;
        const auto error = rename(from, to);
        if (!error) return to;
        if (error != std::errc::file_exists && error != std::errc::directory_not_empty) return std::unexpected(error);
    }
}

std::expected<fs::path, std::error_code> land_one(const fs::path& source, const std::string& name,
                                                  const fs::path& drop_dir,
                                                  const land_detail::RenameNoReplace& rename) {
    unsigned n = 1;
    if (auto moved = place(source, drop_dir, name, n, rename)) return moved;
    // Another file system, most likely: a complete copy is renamed into place.
    auto temp = copy_to_temp(source, drop_dir);
    if (!temp) return std::unexpected(temp.error());
    auto placed = place(*temp, drop_dir, name, n, rename);
    if (!placed) {
        std::error_code ignored;
        fs::remove_all(*temp, ignored);
        return placed;
    }
    std::error_code ignored;
    fs::remove_all(source, ignored);
    return placed;
}

// The name an entry lands under. A hidden entry stays hidden, as it stayed while received:
// the leading dots that plain file-name cleaning drops are kept when the name is one safe
// component ("." and ".." are not).
std::string landing_name(std::string_view name) {
    if (auto parts = core::sanitize_relative_path(name); parts && parts->size() == 1) return std::move(parts->front());
    return core::sanitize_file_name(name);
}

}  // namespace

std::string numbered_name(std::string_view name, unsigned n) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

std::error_code copy_folder_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) return error;
    fs::directory_iterator it(source, error);
    if (error) return error;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return error;
        const auto status = it->symlink_status(error);
        if (error) return error;
        const auto to = destination / it->path().filename();
        if (fs::is_directory(status)) {
            error = copy_folder_recursive(it->path(), to);
        } else if (fs::is_regular_file(status)) {
            error = copy_regular_file(it->path(), to);
        } else {
            continue;  // links, devices, sockets: not carried over
        }
        if (error) return error;
    }
    return error;
}

namespace land_detail {

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL) return errno_code();
    // A file system without the flag. A file is linked, which fails on an existing name,
    // then unlinked at its old place; a folder can only be looked for first.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno_code();
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) return errno_code();
        (void)::unlink(from.c_str());
        return {};
    }
    if (exists_no_follow(to)) return errno_code(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_code();
    return {};
}

LandedFiles land_files(const fs::path& drop_dir, const LandEntries& entries, const NotifyDesktop& notify,
                       const RenameNoReplace& rename) {
    LandedFiles out;
    auto fail = [&](const std::error_code& error) {
        out.error = error.message();
        rt::log::warn(log_target::land, fmt::format("cannot land dropped files: {}", *out.error));
        return out;
    };
    std::error_code error;
    fs::create_directories(drop_dir, error);
    if (error) return fail(error);

    for (const auto& [name, source] : entries) {
        auto landed = land_one(source, landing_name(name), drop_dir, rename);
        if (!landed) return fail(landed.error());
        out.paths.push_back(std::move(*landed));
    }
    if (!entries.empty()) {
        // The staging tree and its transfer folder, now empty.
        const auto tree = entries.front().second.parent_path();
        if (::rmdir(tree.c_str()) == 0) (void)::rmdir(tree.parent_path().c_str());
    }
    const auto dir_text = core::to_valid_utf8(drop_dir.string());
    rt::log::info(log_target::land, "dropped files landed",
                  {field("count", out.paths.size()), field("dir", dir_text)});
    if (notify && !out.paths.empty()) {
        const auto body = out.paths.size() == 1
                              ? fmt::format("{} → {}", core::to_valid_utf8(out.paths[0].filename().string()), dir_text)
                              : fmt::format("{} files → {}", out.paths.size(), dir_text);
        notify(k_files_received, body);
    }
    return out;
}

}  // namespace land_detail

LandedFiles land_files(const fs::path& drop_dir, const LandEntries& entries, const NotifyDesktop& notify) {
    return land_detail::land_files(drop_dir, entries, notify, land_detail::rename_no_replace);
}

}  // namespace tandemdesk::app
