#pragma once

// Calls a function on a shard's thread each time a descriptor has something to read, so
// that what a platform connection brings (a grab's input) is handled on the thread that
// acts on it, with no hand-over between threads.
//
// Each wait asks the reactor afresh whether the descriptor is readable, so the function
// may read as little as it likes: what it leaves brings the next call at once. One read
// per arrival is the cheapest (no read that finds the descriptor empty); what the caller
// has already read into a buffer of its own is its own to look at. Made, stopped and
// destroyed on the executor's thread only. The descriptor stays the caller's and must stay
// open while the watch runs; once stop() has returned the function is never called again
// and the descriptor is out of the reactor.

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace tandemdesk::rt {

class FdWatch {
public:
    // A descriptor the reactor refuses (a regular file, one already closed) throws
    // std::system_error.
    FdWatch(const asio::any_io_executor& executor, int fd, std::function<void()> on_readable);
    ~FdWatch();
    FdWatch(const FdWatch&) = delete;
    FdWatch& operator=(const FdWatch&) = delete;

    void stop();
    bool active() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tandemdesk::rt
