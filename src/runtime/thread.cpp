// Named platform threads: kernel names cut at 15 bytes, the full name kept per thread.
#include "runtime/thread.hpp"

#include <exception>

#include <pthread.h>

#include "runtime/task.hpp"

namespace tandemdesk::rt {

namespace {

thread_local std::string t_name;

// The kernel keeps 15 bytes; cut there without splitting a UTF-8 sequence.
std::string kernel_name(std::string_view name) {
    constexpr std::size_t k_max = 15;
    if (name.size() <= k_max) return std::string(name);
    std::size_t cut = k_max;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    t_name = std::string(name);
    pthread_setname_np(pthread_self(), kernel_name(name).c_str());
}

std::string current_thread_name() {
    if (!t_name.empty()) return t_name;
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

namespace detail {

void run_named_thread(const std::string& name, const std::function<void()>& body) {
    set_current_thread_name(name);
    try {
        body();
    } catch (const std::exception& e) {
        report_crash(name, e.what(), "thread crashed");
    } catch (...) {
        report_crash(name, "unknown exception", "thread crashed");
    }
}

}  // namespace detail

}  // namespace tandemdesk::rt
