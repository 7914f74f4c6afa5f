// Which extend host this run has: none until the video library installs its own.
#include "platform/extend_host.hpp"

namespace tandemdesk::platform {

namespace {
std::atomic<ExtendHostFactory> g_factory{nullptr};
}

void install_extend_host(ExtendHostFactory factory) { g_factory.store(factory, std::memory_order_release); }

bool extend_host_installed() { return g_factory.load(std::memory_order_acquire) != nullptr; }

std::unique_ptr<ExtendHost> make_extend_host(ExtendHostOptions options) {
    const auto factory = g_factory.load(std::memory_order_acquire);
    if (factory == nullptr) return nullptr;
    return factory(std::move(options));
}

}  // namespace tandemdesk::platform
