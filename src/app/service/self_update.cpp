// The self-update: signed manifest, download, SHA-256, tar staging, rename and restart.
#include "app/service/self_update.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/program_files.hpp"
#include "app/service/base64url.hpp"
#include "app/service/curl.hpp"

namespace tandemdesk::app {

namespace fs = std::filesystem;

namespace {

// Replaces the running program with a newer signed release and starts it. self_update drives the
// steps in a fixed order: read the manifest, verify its signature, stage and download the archive,
// check its hash, unpack it, swap the files and restart. The signature covers the hash and the
// hash covers the archive, so each step relies on the one before it and none can be moved forward.
// Work happens in a staging folder named after the process id, which remove_stale_staging_dirs can
// clear later. An empty result means the new version was started; otherwise the text says why not,
// including when there is no update.
constexpr std::string_view k_lacks_v2 =
    "this release's manifest lacks the v2 signature — refusing to install (the update server must sign the whole "
    "manifest)";
constexpr std::string_view k_does_not_verify =
    "this release's signature does not verify against Tandemdesk's key — refusing to install";
// The limit given to run_child for one curl run; curl's own --max-time carries the same 600
// seconds as text.
constexpr std::chrono::seconds k_download_time{600};
constexpr std::chrono::seconds k_tar_time{120};
// Used both to name staging folders and to recognise old ones, so a new prefix would leave
// existing folders behind.
constexpr std::string_view k_staging_prefix = "update-";

// Writes the lowest byte first whatever the machine's byte order: 258 becomes 02 01 followed by
// six zero bytes.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length in front fixes where each item ends. Without it, "ab" then "c" and "a" then "bc"
// would give the same signed bytes.
void put_item(std::vector<std::uint8_t>& out, std::string_view bytes) {
    put_u64(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A number takes the same shape as a text item: a length of 8, then its eight bytes.
void put_number(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put_u64(out, 8);
    put_u64(out, v);
}

bool ed25519_verifies(const UpdateKey& key, std::span<const std::uint8_t> sig, std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest type stays null because Ed25519 does its own hashing, and OpenSSL then requires
    // the one-shot EVP_DigestVerify below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Compared with 1 because a bad signature gives 0 and other errors can be negative.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// Gives 64 lower-case hex digits, which verify_download compares character by character with the
// manifest's value.
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(64);
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// A target given in the inputs wins; otherwise the kernel's link to the running executable is
// read. The error text is written only when the result is empty.
std::optional<fs::path> current_exe(const SelfUpdateInputs& in, std::string& error) {
    if (in.target) return *in.target;
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = fmt::format("current_exe: {}", error_text(ec));
        return std::nullopt;
    }
    return path;
}

// The last component of the manifest's `name`, when it can be a file of its own.
std::optional<fs::path> archive_file_name(std::string_view name) {
    // A zero byte would end the path early once it reaches a C call, so the file used would differ
    // from the name checked.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const auto slash = name.find_last_of('/');
    const auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // "dir/" leaves an empty last part, and "." or ".." would name a folder. A name such as
    // "a/b/c.tar" gives "c.tar", which stays inside the staging folder.
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return fs::path(std::string(last));
}

// Empty means success, and text is the failure.
std::optional<std::string> download_release(const std::string& url, const fs::path& file, bool ipv4_only) {
    // -L follows redirects, so --proto-redir holds them to HTTPS just as --proto does the first
    // request. -f makes an HTTP error a failed exit; otherwise the error page would be saved as
    // the archive.
    std::vector<std::string> args{"-fsSL",  "--proto", "=https", "--proto-redir", "=https", "--connect-timeout",
                                  "30",     "--retry", "2",      "--max-time",    "600"};
    if (ipv4_only) args.emplace_back("-4");
    args.emplace_back("-o");
    args.push_back(file.string());
    auto ran = run_child(curl_command(std::move(args), url), "", k_download_time);
    if (!ran) {
        if (!ran.error().started) return fmt::format("cannot run curl ({})", ran.error().text);
        return ran.error().text;
    }
    if (ran->exit_code != 0) {
        auto text = cleaned_curl_error(ran->err);
        return text.empty() ? std::string("curl failed without a message") : text;
    }
    return std::nullopt;
}

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it exists
// but belongs to another user, so it counts as running.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A plain file of the unpacked archive (a link could point anywhere outside it).
std::optional<fs::path> unpacked_file(const fs::path& extract, std::string_view name) {
    std::error_code ec;
    auto path = extract / name;
    // symlink_status looks at the link itself and not at its target. A missing file also fails the
    // test, which is how a release without the optional module is recognised.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    return path;
}

// Installs the unpacked executable over the target, and the front-end module beside it when
// the release has one, then starts the new version. Both are copied in first; the module is
// renamed into place before the executable, and put back if the executable cannot follow, so
// that the two stay of one release.
std::optional<std::string> install_and_restart(const SelfUpdateInputs& in, const fs::path& new_exe,
                                               const std::optional<fs::path>& new_module) {
    std::string error;
    auto exe = current_exe(in, error);
    if (!exe) return error;
    // The new file is prepared beside the old one, so the later rename stays within one file
    // system and replaces the name in one step. Linux refuses to write into an executable that is
    // running, but allows its name to be replaced. A target "app" gets "app.new".
    fs::path temporary = *exe;
    temporary.replace_extension("new");
    const fs::path module = exe->parent_path() / k_ui_module_file;
    const fs::path module_new = module.string() + ".new";
    const fs::path module_old = module.string() + ".old";
    std::error_code ec;
    // Reads ec by reference, so the failure must still be in it when this is called. Cleanup uses
    // a separate code for that reason; sharing ec would overwrite the cause before it is printed.
    const auto give_up = [&](std::string_view what) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        fs::remove(module_new, ignored);
        return fmt::format("{}: {}", what, error_text(ec));
    };
    // Overwriting lets a copy left by an interrupted attempt be reused as the destination.
    fs::copy_file(new_exe, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) return give_up("copying the new version");
    ::chmod(temporary.c_str(), 0755);
    bool kept_old_module = false;
    if (new_module) {
        fs::copy_file(*new_module, module_new, fs::copy_options::overwrite_existing, ec);
        if (ec) return give_up("copying the new version");
        ::chmod(module_new.c_str(), 0755);
        // Checked without following links, so a dangling link at the module's path is moved aside
        // as well.
        if (fs::exists(fs::symlink_status(module, ec))) {
            // Moved aside rather than replaced directly, because the old module is needed again if
            // a later rename fails.
            fs::rename(module, module_old, ec);
            if (ec) return give_up("installing the new version");
            kept_old_module = true;
        }
        fs::rename(module_new, module, ec);
        if (ec) {
            std::error_code ignored;
            if (kept_old_module) fs::rename(module_old, module, ignored);
            return give_up("installing the new version");
        }
    }
    // From here on the target path names the new version. Earlier failures leave the old
    // executable in place.
    fs::rename(temporary, *exe, ec);
    if (ec) {
        std::error_code ignored;
        // This rename also replaces the new module that was already put in place, so the old
        // executable finds its own module again.
        if (kept_old_module) fs::rename(module_old, module, ignored);
        return give_up("installing the new version");
    }
    // A failure to delete the old module is not reported, as the installation is already complete.
    if (kept_old_module) fs::remove(module_old, ec);
    // Starts the program by its path, which now leads to the new file. If starting fails, the new
    // version stays installed and the text reports just the restart.
    auto started = rt::spawn_detached({exe->string()});
    if (!started) return fmt::format("restarting: {}", started.error().message());
    return std::nullopt;
}

}  // namespace

// The signer must build exactly these bytes, so the order, the length prefixes and the set of
// fields are part of the format. Changing one of them makes existing signatures fail.
std::vector<std::uint8_t> signed_manifest_data(const UpdateManifest& m, std::uint64_t published_at) {
    std::vector<std::uint8_t> out;
    // Ten eight-byte values are written: a length for each of the eight items, and the two numbers
    // themselves.
    out.reserve(k_manifest_domain.size() + m.version.size() + m.tag.size() + m.url.size() + m.name.size() +
                m.sha256.size() + 8 * 10);
    put_item(out, k_manifest_domain);
    put_item(out, m.version);
    put_item(out, m.tag);
    put_item(out, m.url);
    put_item(out, m.name);
    put_number(out, m.size);
    put_item(out, m.sha256);
    put_number(out, published_at);
    return out;
}

// One matching key is enough, and an empty key list verifies nothing. A missing field, text that
// does not decode and a signature that is not 64 bytes long all give false.
bool manifest_signature_verifies(const UpdateManifest& m, const std::vector<UpdateKey>& keys) {
    if (!m.sig2 || !m.published_at) return false;
    const auto sig = decode_base64url(trim_blank(*m.sig2));
    if (!sig || sig->size() != 64) return false;
    const auto data = signed_manifest_data(m, *m.published_at);
    for (const auto& key : keys) {
        if (ed25519_verifies(key, *sig, data)) return true;
    }
    return false;
}

std::optional<fs::path> user_cache_dir() {
    // A relative XDG_CACHE_HOME is ignored, since it would depend on the current folder.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache";
    // The user database is the last resort, for a process started without HOME.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        return fs::path(pw->pw_dir) / ".cache";
    }
    return std::nullopt;
}

// Process 4242 gets "Tandemdesk/update-4242" under the cache folder, so two running instances do
// not share one.
fs::path staging_dir_for(const fs::path& cache_dir, pid_t pid) {
    return cache_dir / "Tandemdesk" / fmt::format("{}{}", k_staging_prefix, pid);
}

// A folder carrying this process's own id is removed too, as one left by an earlier process with
// the same id. It must therefore not run while self_update is working in this process.
std::size_t remove_stale_staging_dirs(const fs::path& cache_dir) {
    std::size_t removed = 0;
    std::error_code ec;
    const auto folder = cache_dir / "Tandemdesk";
    // A missing folder sets ec, so the loop does not start and the result is 0. An error while
    // stepping ends the loop with the count so far.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(k_staging_prefix)) continue;
        const auto digits = std::string_view(name).substr(k_staging_prefix.size());
        pid_t pid = 0;
        const auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // The rest of the name must be a positive number and nothing more: "update-12a", "update-"
        // and "update-0" are left alone. Zero and negative values must not reach kill, where they
        // mean process groups.
        if (digits.empty() || err != std::errc() || ptr != digits.data() + digits.size() || pid <= 0) continue;
        // Another instance's live update keeps its folder.
        if (pid != ::getpid() && process_runs(pid)) continue;
        std::error_code rm;
        // On failure remove_all returns the largest value of its type, so the error code has to be
        // checked along with the count.
        if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
    }
    return removed;
}

// Reads the whole file into memory and hashes it. A file that cannot be opened counts as
// Unreachable, a wrong hash as BadAnswer.
std::optional<UpdateError> verify_download(const fs::path& file, std::string_view expected) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        return UpdateError{ServiceFailureKind::Unreachable,
                           fmt::format("reading the download: {}", std::generic_category().message(errno))};
    }
    const auto got = sha256_hex(bytes);
    if (got != expected) {
        return UpdateError{ServiceFailureKind::BadAnswer,
                           fmt::format("checksum mismatch — expected {}, got {}", expected, got)};
    }
    return std::nullopt;
}

std::optional<std::string> self_update(const SelfUpdateInputs& in) {
    const auto status = [&](std::string text) {
        if (in.status) in.status(std::move(text));
    };
    status("Checking the latest release…");
    auto checked = update_check(in.base_url);
    if (!checked) return checked.error().display();
    const auto& m = *checked;
    auto summary = summarize_update(m, in.build_tag);
    if (!summary.update_available) return summary.text;

    // Tested apart from the verification below so that a missing signature gets its own message.
    // Both tests come before anything is downloaded or written to disk.
    if (!m.sig2 || !m.published_at) return std::string(k_lacks_v2);
    if (!manifest_signature_verifies(m, in.keys)) return std::string(k_does_not_verify);

    std::string error;
    // The path is not kept; this only makes an unknown target fail before the download.
    // install_and_restart looks it up again.
    if (!current_exe(in, error)) return error;
    const auto cache = in.cache_dir ? in.cache_dir : user_cache_dir();
    if (!cache) return std::string("no user cache directory for staging the update");
    std::error_code ec;
    fs::create_directories(*cache / "Tandemdesk", ec);
    if (ec) return fmt::format("cannot create the cache dir: {}", error_text(ec));
    const auto staging = staging_dir_for(*cache, ::getpid());
    fs::remove_all(staging, ec);
    // mkdir fails if something is still at that path, so the folder is sure to be new and open to
    // this user alone. It also reports the case where the removal above did not succeed, whose
    // error is not checked there.
    if (::mkdir(staging.c_str(), 0700) != 0) {
        return fmt::format("cannot create the private update dir: {}", std::generic_category().message(errno));
    }

    const auto file_name = archive_file_name(m.name);
    if (!file_name) {
        return UpdateError{ServiceFailureKind::BadAnswer, fmt::format("the release name `{}` is not a file name", m.name)}
            .display();
    }
    const auto archive = staging / *file_name;
    // The size is divided by 1,048,576, so 52,428,800 bytes show as 50.0 MB.
    status(fmt::format("Downloading {} ({:.1f} MB)…", m.tag, static_cast<double>(m.size) / 1048576.0));
    if (!m.url.starts_with("https://")) {
        return UpdateError{ServiceFailureKind::BadAnswer, fmt::format("refusing a non-HTTPS update URL: {}", m.url)}
            .display();
    }
    // A failed download is tried once more over IPv4 alone, into the same file. If both fail, the
    // message carries both reasons, since they can differ.
    if (auto first = download_release(m.url, archive, false)) {
        if (auto second = download_release(m.url, archive, true)) {
            return UpdateError{ServiceFailureKind::Unreachable,
                               fmt::format("GET {}: {}; retried IPv4-only: {}", m.url, *first, *second)}
                .display();
        }
    }
    status("Verifying checksum…");
    // Must come before tar, so that only bytes matching the signed hash are unpacked.
    if (auto bad = verify_download(archive, m.sha256)) return bad->display();

    status("Installing…");
    const auto extract = staging / "extract";
    fs::create_directories(extract, ec);
    if (ec) return fmt::format("mkdir: {}", error_text(ec));
    auto tar = run_child({"tar", "-xf", archive.string(), "-C", extract.string()}, "", k_tar_time);
    if (!tar) {
        if (!tar.error().started) return fmt::format("cannot run {}: {}", "tar", tar.error().text);
        return fmt::format("{} failed: {}", "tar", tar.error().text);
    }
    if (tar->exit_code != 0) return fmt::format("{} failed: {}", "tar", trim_blank(lossy_text(tar->err)));
    const auto new_exe = unpacked_file(extract, k_program_file);
    if (!new_exe) return fmt::format("archive did not contain {}", k_program_file);
    // Hashes the archive again after unpacking, so one whose bytes have changed since the first
    // check is refused before anything is installed.
    if (auto bad = verify_download(archive, m.sha256)) return bad->display();

    status("Restarting…");
    // An archive without the module passes an empty optional here, and the executable is then
    // replaced alone.
    auto failed = install_and_restart(in, *new_exe, unpacked_file(extract, k_ui_module_file));
    // The new executable has its own copy by now; nothing in the folder is needed.
    fs::remove_all(staging, ec);
    return failed;
}

}  // namespace tandemdesk::app
