#pragma once

// How the routers find the part that owns a packet, command or event. Each part's state
// names what it owns:
//
//   struct ControlState {
//       using Packets = core::TypeList<core::MouseMove, …>;
//       using Commands = core::TypeList<cmd::SetInputLock>;
//       using Events = core::TypeList<>;
//       …
//   };
//
// and answers each owned type with an overload taking its tag first:
//
//   void on_packet(Owner<ControlState>, CoreState&, const core::DeviceId&, core::MouseMove);
//
// `check_owners<Variant, Category, Parts>` fails to compile when an alternative has no
// owner or two, naming the type; the routers check every variant they route.

#include <cstddef>
#include <type_traits>
#include <variant>

#include "core/type_list.hpp"

namespace tandemdesk::app {

template <typename Part>
struct Owner {};

// What each list of a part is called.
struct PacketLists {
    template <typename Part>
    using Of = typename Part::Packets;
};
struct CommandLists {
    template <typename Part>
    using Of = typename Part::Commands;
};
struct EventLists {
    template <typename Part>
    using Of = typename Part::Events;
};

template <typename Category, typename T, typename Parts>
struct OwnerCount;
template <typename Category, typename T, typename... Parts>
struct OwnerCount<Category, T, core::TypeList<Parts...>>
    : std::integral_constant<std::size_t,
                             (std::size_t{0} + ... +
                              std::size_t{core::list_holds<typename Category::template Of<Parts>, T>})> {};

// The one part whose list of `Category` holds `T`.
template <typename Category, typename T, typename Parts>
struct OwnerOf;
template <typename Category, typename T, typename First, typename... Rest>
struct OwnerOf<Category, T, core::TypeList<First, Rest...>>
    : std::conditional<core::list_holds<typename Category::template Of<First>, T>, std::type_identity<First>,
                       OwnerOf<Category, T, core::TypeList<Rest...>>>::type {};

template <typename Category, typename T, typename Parts>
using OwnerOfT = typename OwnerOf<Category, T, Parts>::type;

template <typename Category, typename T, typename Parts>
struct OwnedOnce {
    static constexpr std::size_t owners = OwnerCount<Category, T, Parts>::value;
    static_assert(owners != 0, "this alternative has no owner: add it to one part's list");
    static_assert(owners < 2, "this alternative has two owners: keep it in one part's list");
    static constexpr bool value = owners == 1;
};

template <typename Variant, typename Category, typename Parts>
struct CheckOwners;
template <typename... Ts, typename Category, typename Parts>
struct CheckOwners<std::variant<Ts...>, Category, Parts>
    : std::bool_constant<(OwnedOnce<Category, Ts, Parts>::value && ...)> {};

// The index of `T` among a variant's alternatives, for logs.
template <typename Variant, typename T>
struct AlternativeIndex;
template <typename T, typename... Ts>
struct AlternativeIndex<std::variant<Ts...>, T> {
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<T, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
            if (same[i]) return i;
        }
        return sizeof...(Ts);
    }();
};

template <typename Variant, typename Category, typename Parts>
inline constexpr bool check_owners = CheckOwners<Variant, Category, Parts>::value;

}  // namespace tandemdesk::app
