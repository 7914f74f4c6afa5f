#pragma once

// A uinput factory whose devices record what is written to them. The journal is shared
// with the test, outlives the injector and can be told to fail a creation or the writes
// to one device.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/uinput/uinput_device.hpp"

namespace tandemdesk::testing {

struct UinputWrite {
    std::string device;  // the device's name
    std::vector<platform::RawInputEvent> run;
};

struct UinputJournal {
    std::mutex mutex;
    std::vector<platform::UinputDeviceSpec> created;  // every successful creation, in order
    std::size_t create_calls = 0;
    std::size_t open_devices = 0;
    std::vector<UinputWrite> writes;

    // Fails the creation call with this index (0 = the first ever).
    std::optional<std::size_t> fail_create_call;
    std::error_code create_error{EACCES, std::system_category()};
    // Fails every write to the device with this name.
    std::map<std::string, std::error_code> fail_writes;

    std::vector<UinputWrite> take_writes() {
        std::lock_guard lock(mutex);
        return std::exchange(writes, {});
    }
};

class RecordingUinputDevice final : public platform::UinputDevice {
public:
    RecordingUinputDevice(std::shared_ptr<UinputJournal> journal, std::string name)
        : journal_(std::move(journal)), name_(std::move(name)) {}
    ~RecordingUinputDevice() override {
        std::lock_guard lock(journal_->mutex);
        --journal_->open_devices;
    }

    std::expected<void, std::error_code> write(std::span<const platform::RawInputEvent> run) override {
        std::lock_guard lock(journal_->mutex);
        if (auto it = journal_->fail_writes.find(name_); it != journal_->fail_writes.end()) {
            return std::unexpected(it->second);
        }
        journal_->writes.push_back({name_, {run.begin(), run.end()}});
        return {};
    }

private:
    std::shared_ptr<UinputJournal> journal_;
    std::string name_;
};

class RecordingUinputFactory final : public platform::UinputFactory {
public:
    explicit RecordingUinputFactory(std::shared_ptr<UinputJournal> journal) : journal_(std::move(journal)) {}

    std::expected<std::unique_ptr<platform::UinputDevice>, std::error_code> create(
        const platform::UinputDeviceSpec& spec) override {
        std::lock_guard lock(journal_->mutex);
        const auto call = journal_->create_calls++;
        if (journal_->fail_create_call == call) return std::unexpected(journal_->create_error);
        journal_->created.push_back(spec);
        ++journal_->open_devices;
        return std::make_unique<RecordingUinputDevice>(journal_, spec.name);
    }

private:
    std::shared_ptr<UinputJournal> journal_;
};

}  // namespace tandemdesk::testing
