#pragma once

// The clip folder: a read-only folder, served by this program, holding the files that a
// peer copied and only promised. The clipboard owner puts paths inside it on the
// clipboard, so a file manager that pastes simply copies out of the folder:
//
//   auto paths = folder.publish_clip_tree(files, dirs, promise);  // offer exactly these
//   folder.clear_clip_tree();   // local files were copied, or another owner took over
//
// Listing the folder and asking for names and sizes is answered from memory, under the
// cleaned names the pull stages. The first open of a file pulls the whole promised set
// through the FilePromise; that open and every open arriving meanwhile wait in one list
// (never a thread each, never in the request loop) and then read the staged copies. An
// interrupted open fails with EINTR at once; an open fails with EIO when there is no
// promise, the core revoked it, the pull failed or stopped moving, or a publish or clear
// replaced the tree while it waited. A file of a replaced tree reads EIO.
//
// One folder per process, mounted on the clipboard owner's thread at the first promised
// offer and unmounted on the way out. A folder that cannot be mounted is
// Unavailable for the rest of the run: the owner then offers promised files its other
// way. Both calls come from the clipboard owner's thread and return without waiting for
// a pull; the owner holds the folder by shared_ptr.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_promise.hpp"

namespace tandemdesk::platform {

class ClipFolder {
public:
    virtual ~ClipFolder() = default;

    virtual const std::filesystem::path& mount_point() const = 0;

    // Replaces the tree by the manifest: `files` with their sizes, then `dirs`, both as
    // paths relative to the copied selection; folders on the way are made implicitly.
    // Returns the mount point joined with each top-level entry, in manifest order.
    virtual std::vector<std::filesystem::path> publish_clip_tree(const std::vector<PromisedFile>& files,
                                                                 const std::vector<std::string>& dirs,
                                                                 std::shared_ptr<FilePromise> promise) = 0;
    // Empties the tree and lets go of the promise.
    virtual void clear_clip_tree() = 0;
};

}  // namespace tandemdesk::platform
