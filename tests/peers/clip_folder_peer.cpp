// A process that holds the process's clip folder, for the tests of what becomes of the
// mount when a process ends, normally or killed:
//
//   env XDG_RUNTIME_DIR=DIR clip_folder_peer [FILE]
//
// Mounts the folder where the program would (under DIR) and publishes one promised file:
// "held.txt" of 5 bytes that no pull brings, or FILE's name and size, whose pull answers
// at once with FILE itself as the staged copy (to measure reads through the folder).
// Prints "mounted PATH", or "failed" and exits 1. Then it reads standard input and returns
// from main at its end or at the line "exit", leaving the unmount to the way out, as the
// program does.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/fuse/clip_folder_fuse.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tandemdesk::platform;

// Revoked when there is no file; else a pull that has already landed.
class StagedPromise final : public FilePromise {
public:
    explicit StagedPromise(std::optional<fs::path> file) : file_(std::move(file)) {}
    std::expected<std::vector<PromisedEntry>, PlatformError> fetch() override {
        if (!file_) return std::unexpected(PlatformError::api("cancelled"));
        return std::vector<PromisedEntry>{{file_->filename().string(), *file_}};
    }
    bool pull_started() const override { return file_.has_value(); }
    bool failed() const override { return !file_; }

private:
    std::optional<fs::path> file_;
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> file;
    if (argc > 1) file = fs::absolute(argv[1]);
    auto folder = process_clip_folder();
    if (!folder) {
        std::printf("failed\n");
        return 1;
    }
    if (file) {
        folder->publish_clip_tree({{file->filename().string(), fs::file_size(*file)}}, {},
                                  std::make_shared<StagedPromise>(file));
    } else {
        folder->publish_clip_tree({{"held.txt", 5}}, {}, std::make_shared<StagedPromise>(std::nullopt));
    }
    std::printf("mounted %s\n", folder->mount_point().c_str());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "exit") break;
    }
    return 0;
}
