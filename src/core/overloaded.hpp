#pragma once

// One visitor made of several lambdas, for std::visit over the core's variants: a
// missing case fails to compile instead of falling through an if-chain.

namespace tandemdesk::core {

template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tandemdesk::core
