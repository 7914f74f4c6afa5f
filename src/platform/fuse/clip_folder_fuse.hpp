#pragma once

// The clip folder on FUSE: a read-only folder served by this process through libfuse3's
// low-level interface, one request loop on its own thread ("tandemdesk-clipvfs") asleep
// in poll(2) on the FUSE descriptor and an eventfd.
//
//   auto folder = process_clip_folder();   // mounts at the first call; none: unavailable
//   if (folder) paths = folder->publish_clip_tree(files, dirs, promise);
//
// Names, sizes and listings are answered from memory, under the cleaned names that the
// pull stages. Opening a file of a tree whose files are not here yet starts the pull on a
// thread of its own ("tandemdesk-clipvfs-fetch", one per pull) and parks the open in one
// list of waiters, answered by the loop or the pull: an interrupted open (Ctrl+C) gets
// EINTR at once, a failed pull or a replaced tree EIO, and a wait gives up with EIO after
// `wait_limit` without the pull making progress. Reads go to the staged copies.
//
// Inode numbers are never reused within a mount: a file held open across a publish reads
// EIO, never another file's bytes, and the kernel's entries are invalidated at each publish
// and clear. A crash leaves no dead mount: auto_unmount covers root, and a small watch
// process of the user's own (asleep on a pipe) detaches the folder when this process dies
// without unmounting. The destructor (or unmount) detaches it on the way out.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/clip_folder.hpp"
#include "platform/file_promise.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

// A wait for a pull gives up after this long without progress.
inline constexpr std::chrono::seconds k_clip_wait_limit{900};
// How long the kernel may keep names and attributes between publishes.
inline constexpr double k_clip_entry_validity_s = 1.0;

// The mount point: `clip` inside `tandemdesk-<uid>` under `runtime_dir` when that is an
// absolute path, else under `tmpdir` when that is absolute, else under "/tmp". Either may
// be null (unset).
std::filesystem::path clip_mountpoint(const char* runtime_dir, const char* tmpdir, uid_t uid);
// The same from XDG_RUNTIME_DIR, TMPDIR and the real user id.
std::filesystem::path clip_mountpoint();

// Detaches a folder that an earlier run left mounted at `mount_point` (fusermount3 -uz,
// then fusermount -uz; results ignored), so that it stops answering ENOTCONN. Run at start
// once the instance lock is held; mounting does it again.
void detach_stale_clip_folder(const std::filesystem::path& mount_point);

struct ClipFolderOptions {
    // Empty: clip_mountpoint().
    std::filesystem::path mount_point;
    // Shows a failed pull to the user; must return at once. Empty: notify_desktop.
    std::function<void(std::string_view title, std::string_view body)> notify;
    std::chrono::milliseconds wait_limit = k_clip_wait_limit;
};

class ClipFolderFuse final : public ClipFolder {
public:
    // Makes the folders (the per-user one 0700, checked to be a real folder of this user),
    // detaches a stale mount and mounts. Failures are logged as WARN and returned as
    // Unavailable.
    static std::expected<std::shared_ptr<ClipFolderFuse>, PlatformError> mount(ClipFolderOptions options = {});

    ~ClipFolderFuse() override;
    ClipFolderFuse(const ClipFolderFuse&) = delete;
    ClipFolderFuse& operator=(const ClipFolderFuse&) = delete;

    const std::filesystem::path& mount_point() const override;
    std::vector<std::filesystem::path> publish_clip_tree(const std::vector<PromisedFile>& files,
                                                         const std::vector<std::string>& dirs,
                                                         std::shared_ptr<FilePromise> promise) override;
    void clear_clip_tree() override;

    // Fails every waiting open with EIO, stops the request loop and unmounts. Idempotent;
    // the destructor calls it.
    void unmount();
    // False once the loop has stopped (unmount, or the folder detached from outside).
    bool serving() const;
    // Opens parked until the pull ends.
    std::size_t waiting_opens() const;

    struct Impl;

private:
    explicit ClipFolderFuse(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The process's one clip folder, mounted at the first call on the caller's thread; none
// when that mount failed, which is not tried again.
std::shared_ptr<ClipFolder> process_clip_folder();
// Unmounts the process's folder if it was mounted; for the way out.
void unmount_process_clip_folder();

}  // namespace tandemdesk::platform
