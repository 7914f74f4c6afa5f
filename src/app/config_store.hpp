#pragma once

// The configuration folder, atomic saves, the corrupt-file fallback and the identity
// file. Log target "tandemdesk_app::config_store".

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "app/config.hpp"
#include "net/identity.hpp"

namespace tandemdesk::app {

// A failed file operation: the operating system's error, or an invalid-input /
// invalid-data error with its own text.
struct StoreError {
    std::error_code code;
    std::string message;  // empty: the code's own message is the text

    static StoreError os(int errno_value);
    static StoreError invalid_input(std::string text);
    static StoreError invalid_data(std::string text);

    std::string text() const;
};

// Where every file of the program lives; looked up anew on every call, touches nothing.
std::filesystem::path config_dir();
std::filesystem::path config_path();

// Creates the folder (with parents) and sets it to 0700; a failed chmod is ignored.
std::expected<std::filesystem::path, StoreError> ensure_config_dir();

enum class FileSecrecy {
    // The ".tmp" sibling is created 0600 less the umask; a leftover one is reused as is.
    Normal,
    // For private keys: a leftover ".tmp" (symlink included) is removed, the new one is
    // created without following links and set to exactly 0600.
    Secret,
};

// Writes `bytes` to `path` + ".tmp", syncs it, renames it over `path` and syncs the
// folder (a folder that cannot be synced is no failure). A failure
// leaves `path` as it was. Missing folders are not created. Two saves of the same
// file must not run at once (the ".tmp" name is shared).
std::expected<void, StoreError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                  FileSecrecy secrecy = FileSecrecy::Normal);

// Moves an unusable file to "<name>.corrupt-<unix seconds>" beside it and logs the outcome.
// False when the file is still in its place: it was not used, so from then on no save of
// this process writes over it (`write_file_atomic` refuses with an invalid-data error).
bool preserve_corrupt_file(const std::filesystem::path& path);

// A file that is there but cannot be read is handled like one that does not parse: ERROR
// "cannot read {path} ({why}); {then}", then `preserve_corrupt_file`, whose result it
// returns. `then` says what the loader goes on with.
bool set_aside_unreadable(const std::filesystem::path& path, std::string_view why, std::string_view then);

// This computer's identity, loaded from (or created in) identity.key at the first call
// and kept for the rest of the process: every caller, on any thread, gets the same pair,
// even when it could not be saved. Blocking on the first call; cheap afterwards.
std::shared_ptr<const net::DeviceIdentity> load_or_create_identity();

// One load of the identity file at `path`, uncached: reads it (only its first two lines
// count, whatever bytes follow them), or sets a malformed or unreadable file aside with a
// notice, generates a fresh pair and tries to save it. A file that could not be set aside
// is never written over: the fresh pair then serves this call only. Never fails.
net::DeviceIdentity load_or_create_identity_file(const std::filesystem::path& path);

// --- config.toml --------------------------------------------------------------------

// The largest integer a TOML file can hold; unsigned values above it cannot be saved.
inline constexpr std::uint64_t k_max_saved_integer = 9'223'372'036'854'775'807ULL;

// The revision after a local commit: one more, stopping at the largest value that can
// still be saved instead of wrapping or making the file unsaveable.
std::uint64_t next_layout_revision(std::uint64_t revision);

Config default_config();

// Reads config.toml at start: a leftover "config.toml.tmp" of an interrupted save is
// removed; missing gives defaults silently; unreadable (no permission, a folder, not
// UTF-8) is set aside with an ERROR saying why, unparsable with a WARN, and both give
// defaults. Never writes the file.
Config load_config_from(const std::filesystem::path& path);

// `load_config_from(config_path())` with the node-name fallback for the device name.
Config load_config();

// The reader over the text of a config.toml: a Config or the reader's error text.
std::expected<Config, std::string> deserialize_config(std::string_view text);

// The exact text a save writes; fails (invalid data, naming "u64") when an integer
// is beyond what TOML holds.
std::expected<std::string, StoreError> serialize_config(const Config& config);

std::expected<void, StoreError> save_config(const Config& config);

// The node-name fallback of the device name, exposed for the program entry and tests:
// the part of `node_name` before its first ".local", trimmed; none when that is empty.
std::optional<std::string> device_name_from_node_name(std::string_view node_name);

}  // namespace tandemdesk::app
