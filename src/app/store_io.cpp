// The stores' small helpers: UTF-8 checks, lossy text, display paths, file reads, clocks.
#include "app/store_io.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

// Reads store files whole into memory and supplies the text and clock helpers used around that.
// read_store_file opens the path once and does its type check, permission reset and reading on
// that descriptor, so all three concern the same file even if the path is replaced meanwhile.
// utf8_sequence_length alone decides what is valid: is_valid_utf8 stops at its first 0, while
// lossy_utf8 substitutes and goes on.
constexpr std::string_view k_target = "tandemdesk_app::config_store";

// Length of the valid UTF-8 sequence starting at text[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    // These bounds apply to the second byte only. They reject e0 80 80, since 0x80 is below 0xa0,
    // and the surrogate ed a0 80, since 0xa0 is above 0x9f.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;  // overlong
        if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;  // overlong
        if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end on a truncated
    // sequence.
    if (i + len > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto len = utf8_sequence_length(text, i);
        if (len == 0) {
            out += "\xef\xbf\xbd";
            // Advances one byte, so a truncated e2 82 at the end yields two replacement
            // characters.
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

// File names may hold arbitrary bytes, so the result is for display and may not name the same
// file.
std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

StoreFileRead read_store_file(const std::filesystem::path& path, StoreReadOptions options) {
    using Found = StoreFileRead::Found;
    auto unreadable = [](std::string why) { return StoreFileRead{Found::Unreadable, {}, std::move(why)}; };
    auto os_error = [](int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); };

    // Non-blocking open so that a pipe in the file's place cannot hang the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, because later library calls may change errno.
        int err = errno;
        // No file there, and none can be: a missing file or a file above it in the path.
        if (err == ENOENT || err == ENOTDIR) return {};
        return unreadable(os_error(err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return unreadable(os_error(errno));
    // Opening a folder read-only succeeds, so it has to be caught here.
    if (S_ISDIR(st.st_mode)) return unreadable("a folder, not a file");
    if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");

    // Tests read and write for group and others but not execute: 0644 leaves 0044 and is reset,
    // while 0711 leaves 0 and stays.
    if (options.owner_only && (st.st_mode & 0066) != 0) {
        unsigned was = st.st_mode & 07777;
        if (::fchmod(fd, 0600) == 0) {
            rt::log::warn(k_target, fmt::format("{} was open to other users (mode {:04o}), reset to 0600",
                                                display_path(path), was));
        } else {
            // A failed reset only warns; the file is still read.
            rt::log::warn(k_target, fmt::format("{} is open to other users (mode {:04o}) and could not be reset: {}",
                                                display_path(path), was, os_error(errno)));
        }
    }

    StoreFileRead read{Found::Contents, {}, {}};
    // Sized up front: the identity file holds a private key, and regrowing would leave
    // copies of it in freed memory.
    read.bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again.
            if (errno == EINTR) continue;
            int err = errno;
            ::explicit_bzero(buf, sizeof buf);
            ::explicit_bzero(read.bytes.data(), read.bytes.size());
            return unreadable(os_error(err));
        }
        // Only end of file ends the loop, not the size from fstat, so a file that grew meanwhile
        // is still read on.
        if (n == 0) break;
        read.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::explicit_bzero(buf, sizeof buf);
    // An empty file passes and is returned as Contents with no bytes, distinct from Missing.
    if (options.utf8 && !is_valid_utf8(read.bytes)) return unreadable("not valid UTF-8");
    return read;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    auto read = read_store_file(path);
    if (read.found != StoreFileRead::Found::Contents) return std::nullopt;
    // A member of a local is not moved implicitly on return, so without the move the text would be
    // copied.
    return std::move(read.bytes);
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock before 1970 gives a negative count, and casting -1 to unsigned would turn it into a
    // huge time.
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::uint64_t unix_millis_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace tandemdesk::app
