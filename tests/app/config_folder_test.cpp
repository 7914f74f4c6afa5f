#include <gtest/gtest.h>

#include "app/config_store.hpp"
#include "runtime/log.hpp"
#include "store_fixture.hpp"

namespace {

using namespace tandemdesk;
using namespace store_test;
using rt::log::Level;

struct DirCase {
    const char* what;
    std::optional<std::string> config_dir;  // TANDEMDESK_CONFIG_DIR
    std::optional<std::string> xdg;         // XDG_CONFIG_HOME
    std::optional<std::string> home;        // HOME
    std::string expected;
};

TEST(ConfigFolder, IsFoundByTheFirstRuleThatApplies) {
    const std::vector<DirCase> cases = {
        {"explicit folder, used as is", "/tmp/x", "/cfg", "/home/u", "/tmp/x"},
        {"explicit relative folder", "rel/dir", std::nullopt, "/home/u", "rel/dir"},
        {"explicit empty value", "", "/cfg", "/home/u", ""},
        {"explicit value that is not UTF-8 is ignored", "/tmp/\xff", "/cfg", "/home/u", "/cfg/Tandemdesk"},
        {"XDG_CONFIG_HOME", std::nullopt, "/cfg", "/home/u", "/cfg/Tandemdesk"},
        {"empty XDG_CONFIG_HOME gives a relative folder", std::nullopt, "", "/home/u", "Tandemdesk"},
        {"HOME", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/Tandemdesk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard env;
        auto apply = [&](const char* name, const std::optional<std::string>& v) {
            if (v) {
                env.set(name, *v);
            } else {
                env.unset(name);
            }
        };
        apply("TANDEMDESK_CONFIG_DIR", c.config_dir);
        apply("XDG_CONFIG_HOME", c.xdg);
        apply("HOME", c.home);
        EXPECT_EQ(app::config_dir().string(), c.expected);
    }
    EnvGuard env;
    env.set("TANDEMDESK_CONFIG_DIR", "/tmp/x");
    EXPECT_EQ(app::config_path().string(), "/tmp/x/config.toml");
}

TEST(ConfigFolder, WithoutHomeTheUserDatabaseDecides) {
    EnvGuard env;
    env.unset("TANDEMDESK_CONFIG_DIR");
    env.unset("XDG_CONFIG_HOME");
    env.set("HOME", "");
    auto dir = app::config_dir();
    EXPECT_EQ(dir.filename(), "Tandemdesk");
    // Either the account's home (…/.config/Tandemdesk) or, with none, ./Tandemdesk.
    auto parent = dir.parent_path().filename().string();
    EXPECT_TRUE(parent == ".config" || dir == fs::path("./Tandemdesk")) << dir;
}

TEST(ConfigFolder, EnsureCreatesParentsAndSetsOwnerOnlyBits) {
    TempDir tmp;
    EnvGuard env;
    auto dir = tmp / "a" / "b" / "Tandemdesk";
    env.set("TANDEMDESK_CONFIG_DIR", dir.string());
    auto made = app::ensure_config_dir();
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, dir);
    EXPECT_EQ(mode_of(dir), 0700u);

    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(app::ensure_config_dir());
    EXPECT_EQ(mode_of(dir), 0700u) << "an existing folder is tightened too";

    write_file(tmp / "file", "x");
    env.set("TANDEMDESK_CONFIG_DIR", (tmp / "file" / "sub").string());
    auto failed = app::ensure_config_dir();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, std::errc::not_a_directory);
}

TEST(AtomicFile, WritesNewAndReplacesOldFiles) {
    TempDir tmp;
    auto path = tmp / "config.toml";
    ASSERT_TRUE(app::write_file_atomic(path, "first\n"));
    EXPECT_EQ(read_file(path), "first\n");
    EXPECT_EQ(mode_of(path) & 0077, 0u) << "created without group or other bits";
    ASSERT_TRUE(app::write_file_atomic(path, "second, longer text\n"));
    EXPECT_EQ(read_file(path), "second, longer text\n");
    ASSERT_TRUE(app::write_file_atomic(path, ""));
    EXPECT_EQ(read_file(path), "");
    EXPECT_FALSE(fs::exists(tmp / "config.toml.tmp"));
}

TEST(AtomicFile, PathsWithoutAFileNameAreRefused) {
    TempDir tmp;
    for (std::string p : {std::string("/"), (tmp / "..").string(), std::string(""), std::string("..")}) {
        SCOPED_TRACE(p);
        auto r = app::write_file_atomic(p, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "no file name");
        EXPECT_EQ(r.error().code, std::errc::invalid_argument);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(AtomicFile, LeftoverTemporaryIsReusedWithItsBits) {
    TempDir tmp;
    auto path = tmp / "trusted_devices.toml";
    write_file(tmp / "trusted_devices.toml.tmp", "a much longer leftover from an earlier failure");
    ::chmod((tmp / "trusted_devices.toml.tmp").c_str(), 0640);
    ASSERT_TRUE(app::write_file_atomic(path, "new"));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0640u);
}

TEST(AtomicFile, MissingFolderIsAnErrorAndCreatesNothing) {
    TempDir tmp;
    auto r = app::write_file_atomic(tmp / "missing" / "f.toml", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(AtomicFile, FullDiskLeavesTheDestinationUntouched) {
    TempDir tmp;
    auto path = tmp / "config.toml";
    write_file(path, "old contents\n");
    auto result = run_in_child({.file_size_limit = 4096}, [&]() -> std::string {
        auto r = app::write_file_atomic(path, std::string(100'000, 'x'));
        if (r) return "a write past the limit succeeded";
        if (r.error().code != std::errc::file_too_large) return "unexpected error: " + r.error().text();
        return {};
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(read_file(path), "old contents\n");
    EXPECT_TRUE(fs::exists(tmp / "config.toml.tmp")) << "the partial temporary file stays";
}

TEST(AtomicFile, ReadOnlyFolderLeavesTheDestinationUntouched) {
    TempDir tmp;
    auto dir = tmp / "ro";
    fs::create_directories(dir);
    write_file(dir / "config.toml", "old\n");
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0555);
    auto result = run_in_child({.drop_privileges = true}, [&]() -> std::string {
        auto r = app::write_file_atomic(dir / "config.toml", "new\n");
        if (r) return "a write into a read-only folder succeeded";
        if (r.error().code != std::errc::permission_denied) return "unexpected error: " + r.error().text();
        return {};
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(read_file(dir / "config.toml"), "old\n");
}

TEST(AtomicFile, SecretSaveReplacesLeftoversAndEndsAt0600) {
    TempDir tmp;
    auto path = tmp / "identity.key";
    write_file(tmp / "identity.key.tmp", "leftover");
    ::chmod((tmp / "identity.key.tmp").c_str(), 0666);
    auto old_umask = ::umask(0277);
    ASSERT_TRUE(app::write_file_atomic(path, "secret\n", app::FileSecrecy::Secret));
    ::umask(old_umask);
    EXPECT_EQ(read_file(path), "secret\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(CorruptFile, IsMovedAsideUnderItsTimeStampedName) {
    TempDir tmp;
    auto path = tmp / "config.toml";
    rt::log::ScopedCapture cap;
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    write_file(path, "first");
    app::preserve_corrupt_file(path);
    write_file(path, "second");
    app::preserve_corrupt_file(path);
    auto after = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();

    EXPECT_FALSE(fs::exists(path));
    auto names = names_with_prefix(tmp.path(), "config.toml.corrupt-");
    ASSERT_GE(names.size(), 1u);
    for (const auto& n : names) {
        auto secs = std::stoll(n.substr(std::string("config.toml.corrupt-").size()));
        EXPECT_GE(secs, before);
        EXPECT_LE(secs, after);
    }
    // Within one second the second move replaces the first copy.
    if (names.size() == 1) {
        EXPECT_EQ(read_file(tmp / names[0]), "second");
    }

    auto records = cap->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, Level::Error);
    EXPECT_EQ(records[1].target, "tandemdesk_app::config_store");
    EXPECT_EQ(records[1].message, "preserved corrupt " + path.string() + " as " + (tmp / names.back()).string());
}

TEST(CorruptFile, FailedMoveIsAWarning) {
    TempDir tmp;
    rt::log::ScopedCapture cap;
    app::preserve_corrupt_file(tmp / "gone.toml");
    auto records = cap->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].message, "could not preserve corrupt " + (tmp / "gone.toml").string() +
                                      ": No such file or directory (os error 2)");
}

TEST(CorruptFile, PathsAreShownWithReplacementCharacters) {
    TempDir tmp;
    auto path = tmp / "bad\xff.toml";
    rt::log::ScopedCapture cap;
    app::preserve_corrupt_file(path);
    EXPECT_TRUE(cap->contains(Level::Warn, "bad\xef\xbf\xbd.toml: "));
}

}  // namespace
