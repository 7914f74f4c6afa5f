#pragma once

// A single-value watch: the core publishes a value (this computer's name, its feature
// list) and any number of readers take the latest one without ever blocking the writer
// for longer than a copy.

#include <memory>
#include <mutex>
#include <utility>

namespace tandemdesk::rt {

template <typename T>
class Watch {
public:
    explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

    // Thread-safe; readers see the new value from their next get().
    void set(T value) const {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
    }

    // A copy of the latest value; thread-safe.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        std::mutex mutex;
        T value;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tandemdesk::rt
