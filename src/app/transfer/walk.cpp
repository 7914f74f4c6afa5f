// The selection walk, by directory descriptors: every folder is opened relative to its
// parent's descriptor with O_NOFOLLOW and every entry's metadata read without following,
// so a folder swapped for a link while the walk runs is refused instead of followed.
#include "app/transfer/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "app/state/log_targets.hpp"
#include "core/sanitize.hpp"
#include "platform/file_mode.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

std::string errno_text(int e) { return platform::io_error_text(std::error_code(e, std::system_category())); }

// closedir also closes the descriptor that fdopendir took over, so nothing else may close it.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
// An open folder, kept while sub-folders listed in it wait on the stack: they are
// opened relative to it.
using OpenDir = std::shared_ptr<DIR>;

struct PendingDir {
    OpenDir parent;     // none for a selected folder: `local` is opened as given
    std::string entry;  // the name inside `parent`
    std::string local;
    // The name below the selection in valid UTF-8, for the result and the messages. `entry` and
    // `local` keep the raw bytes, which the file system needs to find the item.
    std::string relative;
    std::uint64_t depth = 1;
};

// The path without trailing separators (a trailing "/" would make lstat follow a link),
// and its last component; none when it has no usable one.
std::optional<std::pair<std::string, std::string>> split_selected(const std::string& path) {
    std::string p = path;
    // Repeats because cutting "/." can expose another slash: "/home/docs/./" becomes
    // "/home/docs/.", then "/home/docs", whose last component is "docs". A bare "/" stays as it is
    // and is refused below for its empty last component.
    for (;;) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (p.size() > 2 && p.ends_with("/.")) {
            p.resize(p.size() - 2);
            continue;
        }
        break;
    }
    const auto slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::pair{std::move(p), std::move(last)};
}

int open_folder(const PendingDir& dir) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Only an open interrupted by a signal is tried again; other failures return -1 with errno
    // still set for the caller's message.
    for (;;) {
        const int fd = dir.parent ? ::openat(::dirfd(dir.parent.get()), dir.entry.c_str(), flags)
                                  : ::openat(AT_FDCWD, dir.local.c_str(), flags);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// One walk over a selection: selected() for each path, then drain_stack(), then a single finish(),
// which moves the result out. Methods that return an optional string give the reason the whole
// walk must end, or none to go on.
class Walk {
public:
    Walk(std::uint64_t item_limit, std::uint64_t name_byte_limit)
        : item_limit_(item_limit), name_byte_limit_(name_byte_limit) {}

    std::optional<std::string> add_file(std::string name, std::string local, std::uint64_t size) {
        // The limits are checked before anything is stored, so a refused file leaves no partial
        // entry; names, sizes and files stay parallel, one element each per file.
        if (auto failure = check(name.size())) return failure;
        out_.names.push_back(std::move(name));
        out_.sizes.push_back(size);
        out_.files.emplace_back(std::filesystem::path(std::move(local)), size);
        out_.total_bytes += size;
        return std::nullopt;
    }

    std::optional<std::string> selected(const std::filesystem::path& path) {
        auto split = split_selected(path.native());
        if (!split) return "a selected item has no file name";
        auto& [local, raw_name] = *split;
        std::string name = core::to_valid_utf8(raw_name);
        struct stat st {};
        if (::fstatat(AT_FDCWD, local.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return fmt::format("cannot read \"{}\": {}", name, errno_text(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            // Folders wait until all selected paths have been looked at, so directly selected
            // files come first in the result.
            stack_.push_back(PendingDir{nullptr, {}, std::move(local), std::move(name), 1});
        } else if (S_ISREG(st.st_mode)) {
            return add_file(std::move(name), std::move(local), static_cast<std::uint64_t>(st.st_size));
        } else {
            // Links, sockets, devices and the like are counted and left out; they do not fail the
            // walk.
            ++skipped_;
        }
        return std::nullopt;
    }

    std::optional<std::string> drain_stack() {
        while (!stack_.empty()) {
            // Moved out before the pop, since folder() pushes sub-folders onto this same stack.
            // The last one pushed is walked first: sub-folders "a" and "c" are taken as "c", then
            // "a".
            PendingDir dir = std::move(stack_.back());
            stack_.pop_back();
            if (auto failure = folder(std::move(dir))) return failure;
        }
        return std::nullopt;
    }

    std::expected<WalkedSelection, std::string> finish(std::size_t tops) {
        rt::log::info(log_target::transfer_walk, "selection walked",
                      {field("tops", tops), field("files", out_.names.size()), field("dirs", out_.dirs.size()),
                       field("bytes", out_.total_bytes), field("skipped", skipped_)});
        // A selection of links alone ends here, while one empty folder is enough to pass, as it is
        // recorded in dirs.
        if (out_.names.empty() && out_.dirs.empty()) return std::unexpected("nothing sendable in the selection");
        return std::move(out_);
    }

private:
    std::optional<std::string> check(std::uint64_t added) {
        return check_walk_limits(item_limit_, name_byte_limit_, out_.names.size(), out_.dirs.size(), name_bytes_,
                                 added);
    }

    std::optional<std::string> folder(PendingDir dir) {
        // A selected folder has depth 1 and each level below adds one. The check comes before the
        // open, and reaching the limit ends the whole walk instead of cutting off the branch.
        if (dir.depth >= k_walk_depth_limit) {
            return fmt::format("\"{}\" nests deeper than {} levels — too deep to send", dir.relative,
                               k_walk_depth_limit);
        }
        const int fd = open_folder(dir);
        DIR* raw = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (raw == nullptr) {
            // Saved first because close may overwrite errno. When fdopendir fails it has not taken
            // the descriptor, so it is closed here.
            const int e = errno;
            if (fd >= 0) ::close(fd);
            return fmt::format("cannot read folder \"{}\": {}", dir.relative, errno_text(e));
        }
        OpenDir open(raw, DirCloser{});
        dir.parent.reset();  // the parent's descriptor is no longer needed for this one

        std::uint64_t seen = 0;
        std::uint64_t taken = 0;
        std::optional<std::string> kept_error;
        std::vector<std::string> entries;
        for (;;) {
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end; clearing it before each call tells the two apart.
            errno = 0;
            const dirent* e = ::readdir(raw);
            if (e == nullptr) {
                if (errno != 0) {
                    // Counts the failed read as something seen, so a folder that gave no names
                    // before the error is reported as unreadable and not recorded as empty.
                    ++seen;
                    kept_error = errno_text(errno);
                }
                break;
            }
            const std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            // Copied, because the next readdir may overwrite the entry's storage.
            entries.emplace_back(n);
        }
        seen += entries.size();
        // Byte order of the raw names, so the result does not depend on the order in which the
        // file system lists them.
        std::sort(entries.begin(), entries.end());

        const int dfd = ::dirfd(raw);
        for (auto& entry : entries) {
            std::string relative = fmt::format("{}/{}", dir.relative, core::to_valid_utf8(entry));
            struct stat st {};
            if (::fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // The first error is kept for the message. An entry that vanished or cannot be
                // read is skipped, unlike a sub-folder that fails to open later, which ends the
                // walk.
                if (!kept_error) kept_error = errno_text(errno);
                ++skipped_;
                continue;
            }
            std::string local = dir.local;
            local += '/';
            local += entry;
            if (S_ISDIR(st.st_mode)) {
                // Sharing `open` keeps this folder's descriptor valid after this call returns,
                // until the last waiting sub-folder has been opened through it.
                stack_.push_back(PendingDir{open, std::move(entry), std::move(local), std::move(relative), dir.depth + 1});
                ++taken;
            } else if (S_ISREG(st.st_mode)) {
                if (auto failure = add_file(std::move(relative), std::move(local), static_cast<std::uint64_t>(st.st_size)))
                    return failure;
                ++taken;
            } else {
                ++skipped_;
            }
        }

        // An error with nothing taken fails the walk, since the folder would otherwise arrive
        // looking empty. With at least one entry taken, the error is only logged.
        if (seen > 0 && taken == 0 && kept_error) {
            return fmt::format("couldn't read the contents of \"{}\" ({}) — check the folder's permissions",
                               dir.relative, *kept_error);
        }
        if (kept_error) {
            rt::log::warn(log_target::transfer_walk, "some folder contents were unreadable and skipped",
                          {field("folder", dir.relative), field("err", *kept_error)});
        }
        // Only folders that gave nothing are recorded: "docs" holding "docs/a.txt" is implied by
        // the file's name, but an empty "docs", or one with only links in it, would otherwise be
        // lost.
        if (taken == 0) {
            if (auto failure = check(dir.relative.size())) return failure;
            out_.dirs.push_back(std::move(dir.relative));
        }
        return std::nullopt;
    }

    std::uint64_t item_limit_;
    std::uint64_t name_byte_limit_;
    WalkedSelection out_;
    std::vector<PendingDir> stack_;
    std::uint64_t name_bytes_ = 0;
    std::uint64_t skipped_ = 0;
};

}  // namespace

std::optional<std::string> check_walk_limits(std::uint64_t item_limit, std::uint64_t name_byte_limit,
                                             std::uint64_t files, std::uint64_t dirs, std::uint64_t& name_bytes,
                                             std::uint64_t added) {
    // The total belongs to the caller and grows even when the check then fails, so call this once
    // per item, before storing it.
    name_bytes += added;
    const std::uint64_t items = files + dirs;
    // `items` does not include the one being added, so with a limit of 3 the third item passes (2
    // stored) and the fourth is refused. The name limit does include the new name, and a total
    // equal to it passes.
    if (items >= item_limit) {
        return fmt::format("selection is too big to send as one copy (over {} items) — copy it in smaller parts",
                           item_limit);
    }
    if (name_bytes > name_byte_limit) {
        return fmt::format(
            "selection is too big to send as one copy ({} items, {} KB of file names — the limit is {} KB) — copy it "
            "in smaller parts",
            items, name_bytes / 1024, name_byte_limit / 1024);
    }
    return std::nullopt;
}

std::expected<WalkedSelection, std::string> walk_selection(const std::vector<std::filesystem::path>& paths,
                                                           std::uint64_t item_limit, std::uint64_t name_byte_limit) {
    Walk walk(item_limit, name_byte_limit);
    for (const auto& path : paths) {
        if (auto failure = walk.selected(path)) return std::unexpected(std::move(*failure));
    }
    if (auto failure = walk.drain_stack()) return std::unexpected(std::move(*failure));
    return walk.finish(paths.size());
}

}  // namespace tandemdesk::app
