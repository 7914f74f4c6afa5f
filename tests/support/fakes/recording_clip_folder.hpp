#pragma once

// A clip folder that records every publish and clear in a journal, keeps what was
// published and answers a publish with the paths it is told.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clip_folder.hpp"

namespace tandemdesk::testing {

class RecordingClipFolder final : public platform::ClipFolder {
public:
    RecordingClipFolder(std::vector<std::string>& journal, std::filesystem::path mount)
        : journal_(journal), mount_(std::move(mount)) {}

    std::vector<std::filesystem::path> paths;  // what a publish answers
    // The published tree and its promise, until a clear.
    std::vector<platform::PromisedFile> files;
    std::vector<std::string> dirs;
    std::shared_ptr<platform::FilePromise> promise;

    const std::filesystem::path& mount_point() const override { return mount_; }
    std::vector<std::filesystem::path> publish_clip_tree(const std::vector<platform::PromisedFile>& f,
                                                         const std::vector<std::string>& d,
                                                         std::shared_ptr<platform::FilePromise> p) override {
        journal_.push_back(fmt::format("clip_folder.publish {} files {} dirs", f.size(), d.size()));
        files = f;
        dirs = d;
        promise = std::move(p);
        return paths;
    }
    void clear_clip_tree() override {
        journal_.push_back("clip_folder.clear");
        files.clear();
        dirs.clear();
        promise.reset();
    }

private:
    std::vector<std::string>& journal_;
    std::filesystem::path mount_;
};

}  // namespace tandemdesk::testing
