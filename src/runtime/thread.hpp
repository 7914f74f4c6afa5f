#pragma once

// Named platform threads. The kernel keeps only 15 bytes of a thread's name;
// the full name stays available through current_thread_name() for crash
// records. An exception escaping the thread's function becomes a crash record
// (see task.hpp) instead of ending the process.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace tandemdesk::rt {

// Names the calling thread (kernel name cut to 15 bytes).
void set_current_thread_name(std::string_view name);

// The full name given to this thread, else what the kernel holds.
std::string current_thread_name();

namespace detail {
void run_named_thread(const std::string& name, const std::function<void()>& body);
}

// Starts `fn` on a new named std::jthread. `fn` takes no arguments or a
// std::stop_token (requested when the jthread is destroyed or asked to stop).
template <typename F>
std::jthread spawn_thread(std::string name, F fn) {
    return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) mutable {
        detail::run_named_thread(name, [&] {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) {
                fn(st);
            } else {
                fn();
            }
        });
    });
}

}  // namespace tandemdesk::rt
