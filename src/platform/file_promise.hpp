#pragma once

// Files that a peer copied and that are fetched only when they are pasted. The core makes
// the promise and answers its pulls; the platform (the clipboard owner, its fetch thread,
// the clip folder) holds it by shared_ptr as long as the offer stands and calls it from
// any thread, any number of times:
//
//   if (!promise->failed()) {
//       auto entries = promise->fetch();   // blocks until the pull ended
//   }
//
// Only the first fetch of a pull asks the core for the files; fetches meanwhile wait for
// the same pull, and every one gets the same entries or the same failure. A fetch fails
// with Api, whose detail is the reason as people read it (see fetch_failure_text).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

// A promised regular file as the manifest names it: its path relative to the copied
// selection ("/" between components) and its size in bytes.
struct PromisedFile {
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const PromisedFile&, const PromisedFile&) = default;
};

// A pulled top-level item: its display name and its local, staged copy.
struct PromisedEntry {
    std::string name;
    std::filesystem::path path;
    friend bool operator==(const PromisedEntry&, const PromisedEntry&) = default;
};

class FilePromise {
public:
    virtual ~FilePromise() = default;
    // Blocks the caller until the files are local or the pull failed.
    virtual std::expected<std::vector<PromisedEntry>, PlatformError> fetch() = 0;
    // A pull is under way or has landed.
    virtual bool pull_started() const = 0;
    // The core revoked the promise: fetching again cannot help. A failed pull is not
    // revoked; a later fetch may try again.
    virtual bool failed() const = 0;
    // When the pull last moved (its start, or data arriving); none when not known. A paste
    // waiting on the pull counts its bound from here, so a long pull that keeps moving is
    // never cut off.
    virtual std::optional<std::chrono::steady_clock::time_point> last_progress() const { return std::nullopt; }
};

// The reason a fetch failed, as logs and notices show it: the promise's own text, or
// the display form of an error that did not come from the promise itself.
inline std::string fetch_failure_text(const PlatformError& error) {
    return error.kind == PlatformError::Kind::Api ? error.detail : error.text();
}

}  // namespace tandemdesk::platform
