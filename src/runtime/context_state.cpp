// The per-context services: the lifetime gate and the one-thread mark of a shard.
#include "runtime/context_state.hpp"

#include <mutex>

#include <asio/execution_context.hpp>

namespace tandemdesk::rt::detail {

namespace {

// Ties two facts to an asio context by registering services in it: a shared gate that shutdown
// closes, and a mark whose mere presence is the answer. Asking for the gate creates its service,
// while asking for the mark only looks, so a query never marks a context.
class GateService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit GateService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), gate_(std::make_shared<LifetimeGate>()) {}

    const std::shared_ptr<LifetimeGate>& gate() const { return gate_; }

private:
    void shutdown() override {
        // Exclusive, so it waits until every shared holder has let go; whoever locks the gate
        // afterwards finds `open` false.
        std::unique_lock lock(gate_->mutex);
        gate_->open = false;
    }

    // Shared, so a holder can still lock it and read `open` after this service is destroyed.
    std::shared_ptr<LifetimeGate> gate_;
};

asio::execution_context::id GateService::id;

class OneThreadMark final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit OneThreadMark(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

private:
    void shutdown() override {}
};

asio::execution_context::id OneThreadMark::id;

}  // namespace

std::shared_ptr<LifetimeGate> context_gate(asio::execution_context& ctx) {
    return asio::use_service<GateService>(ctx).gate();
}

void mark_one_thread(asio::execution_context& ctx) { asio::use_service<OneThreadMark>(ctx); }

bool is_one_thread(asio::execution_context& ctx) { return asio::has_service<OneThreadMark>(ctx); }

}  // namespace tandemdesk::rt::detail
