#pragma once

// A list of types, and the two questions the core's routers ask of one: does it hold a
// type, and how many lists of a set hold it.

#include <cstddef>
#include <type_traits>

namespace tandemdesk::core {

template <typename... Ts>
struct TypeList {};

template <typename List, typename T>
struct ListHolds;
template <typename... Ts, typename T>
struct ListHolds<TypeList<Ts...>, T> : std::bool_constant<(std::is_same_v<Ts, T> || ...)> {};

template <typename List, typename T>
inline constexpr bool list_holds = ListHolds<List, T>::value;

}  // namespace tandemdesk::core
