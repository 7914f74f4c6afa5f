#pragma once

// Helpers for the store tests: a private temporary folder, environment overrides that
// are undone afterwards, small file utilities, a stub notify-send, and running a check
// in a child process (as an unprivileged user, or with a file-size limit).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace store_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tdstore-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        // Folders made read-only by a test must be writable again to be removed.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        ::chmod(path_.c_str(), 0700);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Sets or unsets variables for the scope's life.
class EnvGuard {
public:
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// As the program saves keys and trust: readable by the owner only (a file open to others
// is reset with a WARN when loaded).
inline void write_private_file(const fs::path& path, const std::string& bytes) {
    write_file(path, bytes);
    ::chmod(path.c_str(), 0600);
}

inline std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
}

// Names in `dir` that start with `prefix`.
inline std::vector<std::string> names_with_prefix(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A notify-send on PATH that appends its arguments, one per line, then "--end--".
class NotifyStub {
public:
    explicit NotifyStub(EnvGuard& env) {
        auto script = dir_ / "notify-send";
        write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + log().string() +
                               "\"; done\necho --end-- >> \"" + log().string() + "\"\n");
        ::chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        env.set("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    fs::path log() const { return dir_ / "calls.txt"; }
    // The recorded calls once `count` have ended; waits a while for the children.
    std::vector<std::vector<std::string>> calls(std::size_t count = 1) const {
        for (int i = 0; i < 500; ++i) {
            auto parsed = parse();
            if (parsed.size() >= count) return parsed;
            ::usleep(10'000);
        }
        return parse();
    }
    std::vector<std::vector<std::string>> parse() const {
        std::vector<std::vector<std::string>> out;
        auto text = read_file(log());
        if (!text) return out;
        std::vector<std::string> current;
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
            if (line == "--end--") {
                out.push_back(current);
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return out;
    }

private:
    TempDir dir_;
};

struct ChildOptions {
    bool drop_privileges = false;  // run as "nobody" when we are root
    std::optional<rlim_t> file_size_limit;
};

// Runs `check` in a forked child; its returned text (empty: success) comes back.
inline std::string run_in_child(const ChildOptions& options, const std::function<std::string()>& check) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        if (options.drop_privileges && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                result = "could not drop privileges";
            }
        }
        if (options.file_size_limit) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim {*options.file_size_limit, *options.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (result.empty()) result = check();
        if (result.empty()) result = "ok";
        (void)!::write(fds[1], result.data(), result.size());
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out.empty()) return "child died without a result";
    return out == "ok" ? std::string() : out;
}

}  // namespace store_test
