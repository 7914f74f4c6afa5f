// The configuration folder: atomic saves, the corrupt-file fallback and the identity file.
#include "app/config_store.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app/store_io.hpp"
#include "core/sanitize.hpp"
#include "platform/file_mode.hpp"
#include "platform/desktop/notify.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_target = "tandemdesk_app::config_store";
constexpr std::string_view k_identity_file = "identity.key";

// Files found unusable that could not be set aside. What they hold was never used, so
// it may be all the user has: no save of this process writes over them.
class HeldFiles {
public:
    void hold(const fs::path& path) {
        std::lock_guard lock(mutex_);
        paths_.insert(key(path));
    }
    bool held(const fs::path& path) {
        std::lock_guard lock(mutex_);
        return !paths_.empty() && paths_.contains(key(path));
    }

private:
    static std::string key(const fs::path& path) {
        std::error_code ec;
        auto absolute = fs::absolute(path, ec);
        return (ec ? path : absolute).lexically_normal().native();
    }
    std::mutex mutex_;
    std::set<std::string> paths_;
};

HeldFiles& held_files() {
    static HeldFiles files;
    return files;
}

std::expected<void, StoreError> refuse_if_held(const fs::path& path) {
    if (!held_files().held(path)) return {};
    return std::unexpected(StoreError::invalid_data(
        fmt::format("{} could not be read nor set aside; it is not written over", display_path(path))));
}

std::optional<std::string> home_from_user_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
        return std::string(pw.pw_dir);
    }
}

// Closes a descriptor on every path out of a save.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

std::expected<void, StoreError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(StoreError::os(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, StoreError> sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(StoreError::os(errno));
    }
    return {};
}

// A rename reaches the disk only with its folder: without this a crash soon after a save
// can bring back the old file. Some file systems refuse to sync a folder; the save has
// happened by then, so that is no failure.
void sync_folder_of(const fs::path& file) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) (void)sync_fd(folder.fd);
}

// The first two lines of the identity file, split at line feeds. Padding is trimmed as
// Unicode white space: an editor's no-break space must not cost every pairing.
bool parse_identity_text(std::string_view text, net::SecretKey& secret, net::PublicKey& pub) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    std::string_view first = text.substr(0, nl);
    std::string_view rest = text.substr(nl + 1);
    std::string_view second = rest.substr(0, rest.find('\n'));
    return net::hex_decode_into(core::trim_white_space(first), secret.writable()) &&
           net::hex_decode_into(core::trim_white_space(second), pub);
}

// Direct write used when the atomic save cannot be made: truncates in place, and
// the file ends up 0600 whatever bits an existing one had, since it holds a secret.
std::expected<void, StoreError> write_secret_in_place(const fs::path& path, std::string_view bytes) {
    if (auto r = refuse_if_held(path); !r) return r;
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (file.fd < 0) return std::unexpected(StoreError::os(errno));
    if (::fchmod(file.fd, 0600) != 0) return std::unexpected(StoreError::os(errno));
    if (auto r = write_all(file.fd, bytes); !r) return r;
    if (auto r = sync_fd(file.fd); !r) return r;
    return {};
}

std::expected<void, StoreError> ensure_folder(const fs::path& dir) {
    // An empty folder is the current directory, which exists.
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(StoreError{ec, {}});
    (void)platform::set_file_mode(dir, 0700);
    return {};
}

}  // namespace

StoreError StoreError::os(int errno_value) { return StoreError{std::error_code(errno_value, std::generic_category()), {}}; }

StoreError StoreError::invalid_input(std::string text) {
    return StoreError{std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

StoreError StoreError::invalid_data(std::string text) {
    return StoreError{std::make_error_code(std::errc::illegal_byte_sequence), std::move(text)};
}

std::string StoreError::text() const {
    if (!message.empty()) return message;
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        return fmt::format("{} (os error {})", code.message(), code.value());
    }
    return code.message();
}

fs::path config_dir() {
    if (const char* v = std::getenv("TANDEMDESK_CONFIG_DIR"); v != nullptr && is_valid_utf8(v)) {
        return fs::path(v);
    }
    fs::path base;
    // An empty or relative XDG_CONFIG_HOME does not count: the folder would land wherever
    // the program was started from (a checkout, say).
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        base = fs::path(xdg);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        base = fs::path(home) / ".config";
    } else if (auto db = home_from_user_database()) {
        base = fs::path(*db) / ".config";
    } else {
        base = fs::path(".");
    }
    return base / "Tandemdesk";
}

fs::path config_path() { return config_dir() / "config.toml"; }

std::expected<fs::path, StoreError> ensure_config_dir() {
    auto dir = config_dir();
    if (auto r = ensure_folder(dir); !r) return std::unexpected(r.error());
    return dir;
}

std::expected<void, StoreError> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                  FileSecrecy secrecy) {
    // "a/b/" names b, as it does for the file system.
    std::string native = path.native();
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    fs::path dest(native);
    std::string name = dest.filename().native();
    if (name.empty() || name == "." || name == "..") return std::unexpected(StoreError::invalid_input("no file name"));
    fs::path tmp = dest.parent_path() / (name + ".tmp");
    if (auto r = refuse_if_held(dest); !r) return r;

    Fd file;
    if (secrecy == FileSecrecy::Secret) {
        // A leftover could be a link planted elsewhere or a file others may read:
        // start from a fresh, private file every time.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(StoreError::os(errno));
        file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0) return std::unexpected(StoreError::os(errno));
        if (::fchmod(file.fd, 0600) != 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            return std::unexpected(StoreError::os(err));
        }
    } else {
        file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file.fd < 0) return std::unexpected(StoreError::os(errno));
    }

    auto written = write_all(file.fd, bytes);
    if (written) written = sync_fd(file.fd);
    if (!written) {
        // A partial copy of a secret is not left lying around.
        if (secrecy == FileSecrecy::Secret) ::unlink(tmp.c_str());
        return written;
    }
    ::close(file.release());

    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        int err = errno;
        if (secrecy == FileSecrecy::Secret) ::unlink(tmp.c_str());
        return std::unexpected(StoreError::os(err));
    }
    sync_folder_of(dest);
    return {};
}

bool preserve_corrupt_file(const fs::path& path) {
    std::string name = path.filename().native();
    fs::path target = path.parent_path() / fmt::format("{}.corrupt-{}", name, unix_seconds_now());
    if (::rename(path.c_str(), target.c_str()) == 0) {
        rt::log::error(k_target, fmt::format("preserved corrupt {} as {}", display_path(path), display_path(target)));
        return true;
    }
    auto err = StoreError::os(errno);
    rt::log::warn(k_target, fmt::format("could not preserve corrupt {}: {}", display_path(path), err.text()));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;  // gone meanwhile: nothing left to keep
    held_files().hold(path);
    return false;
}

bool set_aside_unreadable(const fs::path& path, std::string_view why, std::string_view then) {
    rt::log::error(k_target, fmt::format("cannot read {} ({}); {}", display_path(path), why, then));
    return preserve_corrupt_file(path);
}

net::DeviceIdentity load_or_create_identity_file(const fs::path& path) {
    using Found = StoreFileRead::Found;
    // Only the two key lines need to be text: a comment after them in another encoding
    // must not cost every pairing.
    auto read = read_store_file(path, {.owner_only = true, .utf8 = false});
    const bool existed = read.found != Found::Missing;

    bool path_free = true;
    if (read.found != Found::Missing) {
        if (read.found == Found::Contents) {
            net::SecretKey secret;
            net::PublicKey pub{};
            bool ok = parse_identity_text(read.bytes, secret, pub);
            OPENSSL_cleanse(read.bytes.data(), read.bytes.size());
            if (ok) return net::DeviceIdentity(std::move(secret), pub);
            rt::log::error(k_target, "corrupt identity file, generating a new identity (peers must re-pair)");
            path_free = preserve_corrupt_file(path);
        } else {
            path_free = set_aside_unreadable(path, read.why, "generating a new identity (peers must re-pair)");
        }
        // The new key changes this computer's id for every peer: never without a word.
        platform::notify_desktop("Tandemdesk identity reset",
                                 "The saved device identity was unreadable, so a new one was created. You'll need "
                                 "to pair this computer with your others again.");
    }

    auto identity = net::DeviceIdentity::generate();
    if (!path_free) {
        // The old file stays where it is; a later run that can read it gets the old key back.
        rt::log::error(k_target, fmt::format("could not persist identity (will regenerate next run): {} was left "
                                             "in place",
                                             display_path(path)));
        return identity;
    }
    std::string text = net::hex_encode(identity.private_key().bytes());
    text += '\n';
    text += net::hex_encode(identity.public_key());
    text += '\n';

    auto saved = ensure_folder(path.parent_path());
    if (saved) saved = write_file_atomic(path, text, FileSecrecy::Secret);
    if (!saved) saved = write_secret_in_place(path, text);
    OPENSSL_cleanse(text.data(), text.size());

    if (!saved) {
        rt::log::error(k_target,
                       fmt::format("could not persist identity (will regenerate next run): {}", saved.error().text()));
    } else if (existed) {
        rt::log::warn(k_target, "replaced an unreadable identity file with a fresh identity");
    }
    return identity;
}

std::shared_ptr<const net::DeviceIdentity> load_or_create_identity() {
    // One pair per process: two first-run callers must not each create (and save) their
    // own, and a pair that could not be saved must still serve the whole run.
    static std::mutex mutex;
    static std::shared_ptr<const net::DeviceIdentity> identity;
    std::lock_guard lock(mutex);
    if (!identity) {
        identity = std::make_shared<const net::DeviceIdentity>(load_or_create_identity_file(config_dir() / k_identity_file));
    }
    return identity;
}

}  // namespace tandemdesk::app
