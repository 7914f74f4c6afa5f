// Virtual-monitor placement through Mutter's DisplayConfig: find the new monitor, put it on the
// asked edge of the primary one, and apply the layout temporarily.
#include "platform/video/monitor_place.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "runtime/log.hpp"

namespace tandemdesk::platform::video {

namespace {

// Retries a read-compute-apply cycle over D-Bus until the virtual monitor shows up in the
// compositor's state. Each round takes a fresh snapshot, and place_in works out the whole layout
// from that snapshot alone, then sends it back with the snapshot's serial, which ties the request
// to the state it was computed from. An empty optional from place_in is the one result that leads
// to another round; success and every error end the loop. D-Bus exceptions are turned into error
// strings close to the call that threw them.
constexpr const char* k_target = "tandemdesk_platform::linux::video::place";
constexpr const char* k_service = "org.gnome.Mutter.DisplayConfig";
constexpr const char* k_path = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* k_interface = "org.gnome.Mutter.DisplayConfig";
constexpr int k_attempts = 20;
constexpr std::uint32_t k_temporary = 1;

using Props = std::map<std::string, sdbus::Variant>;
using Spec = sdbus::Struct<std::string, std::string, std::string, std::string>;
using Mode = sdbus::Struct<std::string, std::int32_t, std::int32_t, double, double, std::vector<double>, Props>;
using Physical = sdbus::Struct<Spec, std::vector<Mode>, Props>;
using Logical = sdbus::Struct<std::int32_t, std::int32_t, double, std::uint32_t, bool, std::vector<Spec>, Props>;
using MonitorConfig = sdbus::Struct<std::string, std::string, Props>;
using LogicalConfig = sdbus::Struct<std::int32_t, std::int32_t, double, std::uint32_t, bool, std::vector<MonitorConfig>>;

// One GetCurrentState reply. The physical monitors carry the modes, the logical ones the
// positions, scale, transform and primary flag; a Spec links the two lists.
struct State {
    std::uint32_t serial = 0;
    std::vector<Physical> monitors;
    std::vector<Logical> logical;
};

std::string error_text(const sdbus::Error& e) {
    if (e.getMessage().empty()) return e.getName();
    return fmt::format("{}: {}", e.getName(), e.getMessage());
}

// At least 1, because sd-bus reads a timeout of 0 as its default one, and a negative count would
// wrap to a huge unsigned value.
std::uint64_t usec(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(ms).count()));
}

const char* edge_name(core::Edge edge) {
    switch (edge) {
        case core::Edge::Left: return "Left";
        case core::Edge::Right: return "Right";
        case core::Edge::Top: return "Top";
        case core::Edge::Bottom: return "Bottom";
    }
    return "?";
}

bool is_current(const Mode& mode) {
    const auto& props = std::get<6>(mode);
    const auto it = props.find("is-current");
    // The type is checked first, since get throws on a variant of another type; a mode without the
    // property is simply not current.
    return it != props.end() && it->second.containsValueOfType<bool>() && it->second.get<bool>();
}

// Recognised by the connector name, the first string of the Spec. One such connector is enough for
// the whole logical monitor to count as virtual.
bool is_virtual(const Logical& lm) {
    const auto& specs = std::get<5>(lm);
    return std::any_of(specs.begin(), specs.end(), [](const Spec& s) { return std::get<0>(s).starts_with("Meta-"); });
}

// The result points into `state`, so it must not outlive the snapshot. Null means either that no
// monitor has this spec or that the monitor has no current mode.
const Mode* current_mode(const State& state, const Spec& spec) {
    for (const auto& m : state.monitors) {
        if (std::get<0>(m) != spec) continue;
        const auto& modes = std::get<1>(m);
        const auto it = std::find_if(modes.begin(), modes.end(), is_current);
        return it == modes.end() ? nullptr : &*it;
    }
    return nullptr;
}

// Halves away from zero, saturating; NaN is 0.
std::int32_t rounded(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined; infinity from a zero scale ends here too.
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

bool fits(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::expected<State, std::string> query(sdbus::IProxy& proxy, const PlaceOptions& options) {
    try {
        auto call = proxy.createMethodCall(k_interface, "GetCurrentState");
        auto reply = proxy.callMethod(call, usec(options.call_timeout));
        State s;
        Props props;
        // The order of extraction has to follow the reply's signature; the trailing properties are
        // read but not used.
        reply >> s.serial >> s.monitors >> s.logical >> props;
        return s;
    } catch (const sdbus::Error& e) {
        // sdbus::Error derives from std::exception, so it has to be caught first for the D-Bus
        // error name to get into the text.
        return std::unexpected("GetCurrentState: " + error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("GetCurrentState: ") + e.what());
    }
}

// One attempt on one state: none when the virtual monitor is not in it yet.
std::optional<std::expected<void, std::string>> place_in(sdbus::IProxy& proxy, const State& state, core::Edge edge,
                                                         std::int32_t width, std::int32_t height,
                                                         const PlaceOptions& options) {
    using Result = std::expected<void, std::string>;
    const auto& logical = state.logical;
    const auto virt = std::find_if(logical.begin(), logical.end(), is_virtual);
    if (virt == logical.end()) return std::nullopt;
    // The primary flag alone is not enough: the virtual monitor may carry it and must not become
    // its own anchor.
    const auto anchor = std::find_if(logical.begin(), logical.end(),
                                     [&](const Logical& lm) { return std::get<4>(lm) && &lm != &*virt; });
    if (anchor == logical.end()) return Result(std::unexpected(std::string("no primary monitor to anchor placement")));

    const auto& anchor_specs = std::get<5>(*anchor);
    const Mode* mode = anchor_specs.empty() ? nullptr : current_mode(state, anchor_specs.front());
    if (!mode) return Result(std::unexpected(std::string("primary monitor has no current mode")));
    const double scale = std::get<2>(*anchor);
    // Mode sizes are pixels while positions are in scaled units: 3840x2160 at scale 2 takes up
    // 1920x1080 of the layout.
    std::int64_t aw = rounded(std::get<1>(*mode) / scale);
    std::int64_t ah = rounded(std::get<2>(*mode) / scale);
    // Odd transforms are quarter turns, with or without a flip, so the sides swap: 1920x1080
    // becomes 1080x1920.
    if (std::get<3>(*anchor) % 2 == 1) std::swap(aw, ah);

    // 64-bit on the way: a nonsense scale saturates the size, and the sums must not wrap.
    const std::int64_t ax = std::get<0>(*anchor);
    const std::int64_t ay = std::get<1>(*anchor);
    std::int64_t tx = ax;
    std::int64_t ty = ay;
    // Only one coordinate moves; the other stays the anchor's, which lines up the top or left
    // sides. With the anchor at 0,0 and a width of 1280, Left gives tx = -1280.
    switch (edge) {
        case core::Edge::Left: tx = ax - width; break;
        case core::Edge::Right: tx = ax + aw; break;
        case core::Edge::Top: ty = ay - height; break;
        case core::Edge::Bottom: ty = ay + ah; break;
    }

    std::int64_t min_x = tx;
    std::int64_t min_y = ty;
    for (const auto& lm : logical) {
        // The virtual monitor's old position is about to be vacated, so it must not influence the
        // new origin.
        if (&lm == &*virt) continue;
        min_x = std::min<std::int64_t>(min_x, std::get<0>(lm));
        min_y = std::min<std::int64_t>(min_y, std::get<1>(lm));
    }
    // Shifts the layout so that its smallest x and y are 0, as Mutter requires. In the Left
    // example min_x is -1280, so the virtual monitor lands at x = 0 and the anchor moves to 1280.
    const std::int64_t fx = tx - min_x;
    const std::int64_t fy = ty - min_y;
    // Already at the computed position: success without sending a layout.
    if (std::get<0>(*virt) == fx && std::get<1>(*virt) == fy) return Result{};

    std::vector<LogicalConfig> config;
    config.reserve(logical.size());
    // The request describes the complete layout, and a monitor left out of it would be switched
    // off, so all of them are listed, each with its current mode.
    for (const auto& lm : logical) {
        const bool is_virt = &lm == &*virt;
        const std::int64_t x = is_virt ? fx : std::get<0>(lm) - min_x;
        const std::int64_t y = is_virt ? fy : std::get<1>(lm) - min_y;
        // Checked before the narrowing casts below, since a saturated size added to a position can
        // exceed 32 bits.
        if (!fits(x) || !fits(y)) return Result(std::unexpected(fmt::format("the layout does not fit: {}, {}", x, y)));
        std::vector<MonitorConfig> monitors;
        for (const auto& spec : std::get<5>(lm)) {
            const Mode* m = current_mode(state, spec);
            if (!m) return Result(std::unexpected(fmt::format("{} has no current mode", std::get<0>(spec))));
            monitors.emplace_back(std::get<0>(spec), std::get<0>(*m), Props{});
        }
        // Scale, transform and primary flag pass through unchanged; only positions differ from the
        // snapshot.
        config.emplace_back(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), std::get<2>(lm), std::get<3>(lm),
                            std::get<4>(lm), std::move(monitors));
    }

    try {
        auto call = proxy.createMethodCall(k_interface, "ApplyMonitorsConfig");
        // The arguments go in the order of the method's signature: serial, method, logical
        // monitors, properties.
        call << state.serial << k_temporary << config << Props{};
        (void)proxy.callMethod(call, usec(options.call_timeout));
    } catch (const sdbus::Error& e) {
        return Result(std::unexpected("ApplyMonitorsConfig refused: " + error_text(e)));
    } catch (const std::exception& e) {
        return Result(std::unexpected(std::string("ApplyMonitorsConfig refused: ") + e.what()));
    }
    rt::log::info(k_target, "virtual monitor placed at the device's edge",
                  {rt::log::field("edge", edge_name(edge)), rt::log::field("x", fx), rt::log::field("y", fy)});
    return Result{};
}

}  // namespace

// `width` and `height` are in layout units, as they are subtracted from the anchor's position
// without scaling. The calling thread blocks for the D-Bus calls and the pauses between attempts.
std::expected<void, std::string> place_virtual_monitor(core::Edge edge, std::int32_t width, std::int32_t height,
                                                       const PlaceOptions& options) {
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = options.bus_address ? sdbus::createSessionBusConnectionWithAddress(*options.bus_address)
                                         : sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        return std::unexpected("session bus: " + error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("session bus: ") + e.what());
    }
    // Declared after the connection so that it is destroyed first; the proxy uses that connection
    // by reference.
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
        proxy = sdbus::createProxy(*connection, k_service, k_path);
    } catch (const sdbus::Error& e) {
        return std::unexpected("no DisplayConfig (not GNOME?): " + error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("no DisplayConfig (not GNOME?): ") + e.what());
    }
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        auto state = query(*proxy, options);
        // A failed query ends the placement at once instead of using up the remaining attempts.
        if (!state) return std::unexpected(state.error());
        if (auto done = place_in(*proxy, *state, edge, width, height, options)) return *done;
        // No pause after the last attempt, so 20 queries have at most 19 pauses between them.
        if (attempt + 1 < k_attempts) std::this_thread::sleep_for(options.retry_interval);
    }
    return std::unexpected(std::string("the virtual monitor never appeared in the config"));
}

}  // namespace tandemdesk::platform::video
