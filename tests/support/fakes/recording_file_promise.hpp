#pragma once

// A file promise that answers every fetch as told and counts the fetches.

#include <atomic>
#include <expected>
#include <vector>

#include "platform/file_promise.hpp"

namespace tandemdesk::testing {

class RecordingFilePromise final : public platform::FilePromise {
public:
    std::expected<std::vector<platform::PromisedEntry>, platform::PlatformError> answer;
    bool started = false;
    bool revoked = false;
    std::atomic<int> fetches = 0;  // fetch may come from any thread

    std::expected<std::vector<platform::PromisedEntry>, platform::PlatformError> fetch() override {
        ++fetches;
        return answer;
    }
    bool pull_started() const override { return started; }
    bool failed() const override { return revoked; }
};

}  // namespace tandemdesk::testing
