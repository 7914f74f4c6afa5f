// config.toml: defaults, the tolerant reader and the exact writer.

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/config_store.hpp"
#include "app/store_io.hpp"
#include "app/toml_read.hpp"
#include "app/toml_writer.hpp"
#include "core/sanitize.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

// Turns the text of config.toml into a Config and back, and supplies the values used when there is
// no usable file. Loading clears a leftover temporary file, reads the bytes, starts from
// default_config and lays each recognised key over it. The first bad value ends the read: the
// half-filled Config is thrown away, the file is set aside and the defaults are used. Saving
// builds the whole text in memory before write_file_atomic touches the disk. The name functions
// for Theme and EdgeChoice serve both directions, so the two halves of each pair must accept and
// produce the same words.
constexpr std::string_view k_target = "tandemdesk_app::config_store";
// TOML integers are signed 64-bit, so this is the upper bound for the unsigned values read below.
// With a lower bound of 0 as well, the later casts to uint64_t cannot change the number.
constexpr std::int64_t k_i64_max = std::numeric_limits<std::int64_t>::max();

using toml_read::Read;

// Lets the callbacks and readers that return Read<void> pass on an error text in one short
// statement. Readers that return a value build std::unexpected themselves.
Read<void> fail(std::string text) { return std::unexpected(std::move(text)); }

// Starts from the defaults in DeviceSettings and overwrites only the fields the callback is run
// for. An entry holding just `align = 0.25` therefore keeps pointer_gain at 1.5 and scroll_speed
// at 1.0. One bad field fails the whole entry, and with it the whole config.
Read<DeviceSettings> read_device(const toml::node& node, std::string_view key) {
    DeviceSettings d;
    auto r = toml_read::read_record(
        node, key,
        {{"edge"}, {"align"}, {"pointer_gain"}, {"pointer_accel"}, {"scroll_speed"}, {"scroll_natural"},
         {"translate_modifiers"}},
        [&](std::size_t i, const toml::node& v) -> Read<void> {
            // The case numbers are positions in the field list above: 0 is `edge`, 5 is
            // `scroll_natural`. A new field needs a list entry and a case at the same position.
            // The last field, position 6, is handled by `default`, so appending a field means
            // giving `translate_modifiers` its own case first.
            switch (i) {
                case 0: {
                    auto s = toml_read::as_string(v, "edge");
                    if (!s) return fail(s.error());
                    auto e = edge_choice_from_name(*s);
                    if (!e) {
                        return fail(fmt::format("unknown variant `{}`{}, expected one of `auto`, `left`, `right`, "
                                                "`top`, `bottom`",
                                                *s, toml_read::position(v)));
                    }
                    d.edge = *e;
                    return {};
                }
                case 1: {
                    auto f = toml_read::as_float(v, "align");
                    if (!f) return fail(f.error());
                    d.align = *f;
                    return {};
                }
                case 2: {
                    auto f = toml_read::as_float(v, "pointer_gain");
                    if (!f) return fail(f.error());
                    d.pointer_gain = *f;
                    return {};
                }
                case 3: {
                    auto f = toml_read::as_float(v, "pointer_accel");
                    if (!f) return fail(f.error());
                    d.pointer_accel = *f;
                    return {};
                }
                case 4: {
                    auto f = toml_read::as_float(v, "scroll_speed");
                    if (!f) return fail(f.error());
                    d.scroll_speed = *f;
                    return {};
                }
                case 5: {
                    auto b = toml_read::as_bool(v, "scroll_natural");
                    if (!b) return fail(b.error());
                    d.scroll_natural = *b;
                    return {};
                }
                default: {
                    auto b = toml_read::as_bool(v, "translate_modifiers");
                    if (!b) return fail(b.error());
                    d.translate_modifiers = *b;
                    return {};
                }
            }
        });
    if (!r) return std::unexpected(r.error());
    return d;
}

Read<core::Place> read_place(const toml::node& node, std::string_view key) {
    core::Place p;
    // The slots, the names and the field list passed to read_record are parallel: index 2 must
    // mean `w` in all three. Reordering just one would store a width as some other coordinate
    // without any error. The pointers refer to the local p, which outlives the callback.
    double* slots[] = {&p.x, &p.y, &p.w, &p.h};
    static constexpr std::string_view names[] = {"x", "y", "w", "h"};
    auto r = toml_read::read_record(node, key, {{"x", true}, {"y", true}, {"w", true}, {"h", true}},
                                    [&](std::size_t i, const toml::node& v) -> Read<void> {
                                        auto f = toml_read::as_float(v, names[i]);
                                        if (!f) return fail(f.error());
                                        *slots[i] = *f;
                                        return {};
                                    });
    if (!r) return std::unexpected(r.error());
    return p;
}

// Shared by `edited_by` and the keys of `places`. The caller passes the node for the position in
// the message and a phrase for what was being read, for example: invalid UUID `abc` for
// `edited_by`, followed by the position.
Read<core::Uuid> read_uuid_text(std::string_view text, const toml::node& where, std::string_view what) {
    if (auto id = core::Uuid::parse(text)) return *id;
    return std::unexpected(fmt::format("invalid UUID `{}` for {}{}", text, what, toml_read::position(where)));
}

// Fills a fresh Layout and returns it only when every part was read, so a failure cannot leave the
// caller with a new revision beside old places. Positions in the field list are 0 for `revision`,
// 1 for `edited_by` and 2 for `places`, which is what remains after the two tests.
Read<core::Layout> read_layout(const toml::node& node) {
    core::Layout layout;
    auto r = toml_read::read_record(
        node, "layout", {{"revision"}, {"edited_by"}, {"places"}},
        [&](std::size_t i, const toml::node& v) -> Read<void> {
            if (i == 0) {
                auto n = toml_read::as_integer(v, "revision", 0, k_i64_max);
                if (!n) return fail(n.error());
                layout.revision = static_cast<std::uint64_t>(*n);
                return {};
            }
            if (i == 1) {
                auto s = toml_read::as_string(v, "edited_by");
                if (!s) return fail(s.error());
                auto id = read_uuid_text(*s, v, "`edited_by`");
                if (!id) return fail(id.error());
                layout.edited_by = *id;
                return {};
            }
            const auto* places = v.as_table();
            if (!places) {
                return fail(fmt::format("invalid type for `places`{}: {}, expected a table", toml_read::position(v),
                                        toml_read::kind_name(v)));
            }
            // Unlike the keys of `devices`, these must parse as UUIDs, because the map is keyed by
            // the id and not by its text. One bad key fails the config. Should two key texts parse
            // to the same id, the later one in the iteration replaces the earlier.
            for (const auto& [k, pv] : *places) {
                auto id = read_uuid_text(k.str(), pv, "a key of `places`");
                if (!id) return fail(id.error());
                auto place = read_place(pv, k.str());
                if (!place) return fail(place.error());
                layout.places[*id] = *place;
            }
            return {};
        });
    if (!r) return std::unexpected(r.error());
    return layout;
}

// Overwrites fields of c as it meets their keys, so a key that is absent keeps the value the
// caller put there. On an error c may already be partly changed; the caller has to discard it, as
// deserialize_config does.
Read<void> read_top_level(const toml::table& root, Config& c) {
    for (const auto& [key, v] : root) {
        std::string_view k = key.str();
        // Made anew for each key, since it refers to the current v and k. The slot is written only
        // after the value proved to be a boolean.
        auto flag = [&](bool& slot) -> Read<void> {
            auto b = toml_read::as_bool(v, k);
            if (!b) return fail(b.error());
            slot = *b;
            return {};
        };
        if (k == "device_name") {
            auto s = toml_read::as_string(v, k);
            if (!s) return fail(s.error());
            c.device_name = *s;
        } else if (k == "theme") {
            auto s = toml_read::as_string(v, k);
            if (!s) return fail(s.error());
            auto t = theme_from_name(*s);
            if (!t) {
                return fail(fmt::format("unknown variant `{}`{}, expected one of `system`, `light`, `dark`", *s,
                                        toml_read::position(v)));
            }
            c.theme = *t;
        } else if (k == "auto_discover") {
            if (auto r = flag(c.auto_discover); !r) return r;
        } else if (k == "auto_connect") {
            if (auto r = flag(c.auto_connect); !r) return r;
        } else if (k == "clipboard_sync") {
            if (auto r = flag(c.clipboard_sync); !r) return r;
        } else if (k == "hide_remote_cursor") {
            if (auto r = flag(c.hide_remote_cursor); !r) return r;
        } else if (k == "keep_awake") {
            if (auto r = flag(c.keep_awake); !r) return r;
        } else if (k == "close_to_tray") {
            if (auto r = flag(c.close_to_tray); !r) return r;
        } else if (k == "launch_at_login") {
            if (auto r = flag(c.launch_at_login); !r) return r;
        } else if (k == "auto_update") {
            if (auto r = flag(c.auto_update); !r) return r;
        } else if (k == "switch_hotkeys") {
            if (auto r = flag(c.switch_hotkeys); !r) return r;
        } else if (k == "share_keyboard") {
            if (auto r = flag(c.share_keyboard); !r) return r;
        } else if (k == "restrict_incoming_to_lan") {
            if (auto r = flag(c.restrict_incoming_to_lan); !r) return r;
        } else if (k == "cloud") {
            if (auto r = flag(c.cloud); !r) return r;
        } else if (k == "web_bridge") {
            if (auto r = flag(c.web_bridge); !r) return r;
        } else if (k == "extend_receiver") {
            if (auto r = flag(c.extend_receiver); !r) return r;
        } else if (k == "extend_stats_overlay") {
            if (auto r = flag(c.extend_stats_overlay); !r) return r;
        } else if (k == "devices") {
            const auto* devices = v.as_table();
            if (!devices) {
                return fail(fmt::format("invalid type for `devices`{}: {}, expected a table", toml_read::position(v),
                                        toml_read::kind_name(v)));
            }
            // The key text is stored as it stands, with no UUID check, so an entry with an odd key
            // survives a load and the next save. device_settings_for looks up the text from
            // to_string, so only a key in exactly that form is found.
            for (const auto& [dk, dv] : *devices) {
                auto d = read_device(dv, dk.str());
                if (!d) return fail(d.error());
                c.devices[std::string(dk.str())] = *d;
            }
        } else if (k == "layout") {
            auto l = read_layout(v);
            if (!l) return fail(l.error());
            c.layout = std::move(*l);
        } else if (k == "web_bridge_port") {
            // The range check comes before the cast: 65535 fits uint16_t, while 65536 is reported
            // as an error and does not wrap round to 0.
            auto n = toml_read::as_integer(v, k, 0, 65535);
            if (!n) return fail(n.error());
            c.web_bridge_port = static_cast<std::uint16_t>(*n);
        } else if (k == "diag_port") {
            auto n = toml_read::as_integer(v, k, 0, 65535);
            if (!n) return fail(n.error());
            // Storing a value here is what makes the option present. With no `diag_port` key it
            // stays empty, which differs from a port of 0.
            c.diag_port = static_cast<std::uint16_t>(*n);
        } else if (k == "drop_folder") {
            auto s = toml_read::as_string(v, k);
            if (!s) return fail(s.error());
            c.drop_folder = *s;
        } else if (k == "seen_notifications") {
            const auto* arr = v.as_array();
            if (!arr) {
                return fail(fmt::format("invalid type for `seen_notifications`{}: {}, expected an array",
                                        toml_read::position(v), toml_read::kind_name(v)));
            }
            // The list in the file replaces what c held and does not add to it. Its length is not
            // cut here; remember_seen_notification brings a longer list down to the limit when it
            // next adds an id.
            c.seen_notifications.clear();
            for (const auto& item : *arr) {
                auto n = toml_read::as_integer(item, "seen_notifications", 0, k_i64_max);
                if (!n) return fail(n.error());
                c.seen_notifications.push_back(static_cast<std::uint64_t>(*n));
            }
        } else if (k == "extend_serial") {
            // The upper bound is the largest uint32_t, so the cast below keeps the value.
            auto n = toml_read::as_integer(v, k, 0, 4'294'967'295LL);
            if (!n) return fail(n.error());
            c.extend_serial = static_cast<std::uint32_t>(*n);
        }
        // Any other key is dropped: the next save no longer carries it.
    }
    return {};
}

// A save cut short leaves its ".tmp" behind; the next save would reuse it with whatever
// bits and target it has, so it goes before anything is saved. Only a file or a link.
void remove_leftover_temporary(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    // Appends to the file name without a separator: config.toml becomes config.toml.tmp. This must
    // stay the same name that write_file_atomic builds for its temporary file.
    tmp += ".tmp";
    struct stat st {};
    // lstat looks at the link itself and not its target, so a dangling link is found as well, and
    // unlink then removes the link and leaves the target alone. In the usual case there is nothing
    // there, lstat fails and the function returns without a log line.
    if (::lstat(tmp.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    if (::unlink(tmp.c_str()) == 0) {
        rt::log::info(k_target, fmt::format("removed {} left by an interrupted save", display_path(tmp)));
    } else {
        // errno is captured before anything else runs, since formatting or logging could change
        // it.
        auto err = StoreError::os(errno);
        rt::log::warn(k_target, fmt::format("could not remove {}: {}", display_path(tmp), err.text()));
    }
}

std::optional<std::string> node_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.nodename);
}

}  // namespace

std::string_view theme_name(Theme theme) {
    // System leaves the switch by `break`, so a value outside the enum also ends up as "system"
    // and the function always returns a word that theme_from_name accepts.
    switch (theme) {
        case Theme::Light: return "light";
        case Theme::Dark: return "dark";
        case Theme::System: break;
    }
    return "system";
}

// The match is exact and case-sensitive: "Dark" gives nullopt, which read_top_level turns into an
// error for the whole config.
std::optional<Theme> theme_from_name(std::string_view name) {
    if (name == "system") return Theme::System;
    if (name == "light") return Theme::Light;
    if (name == "dark") return Theme::Dark;
    return std::nullopt;
}

std::string_view edge_choice_name(EdgeChoice edge) {
    switch (edge) {
        case EdgeChoice::Left: return "left";
        case EdgeChoice::Right: return "right";
        case EdgeChoice::Top: return "top";
        case EdgeChoice::Bottom: return "bottom";
        case EdgeChoice::Auto: break;
    }
    return "auto";
}

// The inverse of edge_choice_name. A new EdgeChoice needs a line in both, and in the list of
// expected words in read_device; otherwise a saved value would come back as an unknown variant or
// as "auto".
std::optional<EdgeChoice> edge_choice_from_name(std::string_view name) {
    if (name == "auto") return EdgeChoice::Auto;
    if (name == "left") return EdgeChoice::Left;
    if (name == "right") return EdgeChoice::Right;
    if (name == "top") return EdgeChoice::Top;
    if (name == "bottom") return EdgeChoice::Bottom;
    return std::nullopt;
}

DeviceSettings device_settings_for(const Config& config, const core::DeviceId& id) {
    // Uses find because a lookup must not create an entry: each entry in the map is written out by
    // the next save. The result is a copy, so changing it does not change the config.
    auto it = config.devices.find(id.to_string());
    return it == config.devices.end() ? DeviceSettings{} : it->second;
}

bool remember_seen_notification(Config& config, std::uint64_t id) {
    auto& seen = config.seen_notifications;
    for (auto s : seen) {
        // A repeated id keeps its old place in the list; it is not moved to the newest end.
        if (s == id) return false;
    }
    seen.push_back(id);
    if (seen.size() > k_max_seen_notifications) {
        // Removes the whole excess from the front, where the oldest ids are. Normally that is one
        // id: 64 plus the new one makes 65, and 1 goes. After loading a file with 70 ids, a new
        // one makes 71 and 7 go.
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - k_max_seen_notifications));
    }
    return true;
}

std::string debug_text(const DeviceSettings& d) {
    return fmt::format(
        "DeviceSettings {{ edge: {}, align: {}, pointer_gain: {}, pointer_accel: {}, scroll_speed: {}, "
        "scroll_natural: {}, translate_modifiers: {} }}",
        edge_choice_name(d.edge), toml_float(d.align), toml_float(d.pointer_gain), toml_float(d.pointer_accel),
        toml_float(d.scroll_speed), d.scroll_natural, d.translate_modifiers);
}

std::string debug_text(const Config& c) {
    std::string devices;
    for (const auto& [k, d] : c.devices) {
        if (!devices.empty()) devices += ", ";
        devices += fmt::format("{:?}: {}", k, debug_text(d));
    }
    std::string places;
    for (const auto& [id, p] : c.layout.places) {
        if (!places.empty()) places += ", ";
        places += fmt::format("{}: Place {{ x: {}, y: {}, w: {}, h: {} }}", id.to_string(), toml_float(p.x),
                              toml_float(p.y), toml_float(p.w), toml_float(p.h));
    }
    // Doubled braces print one brace, so `{{{}}}` puts braces around a value. The arguments are
    // matched by position, so a new field must be added at the same place in the text and in the
    // argument list. `{:?}` prints strings quoted and escaped, which keeps a line break in a name
    // from splitting the log line.
    return fmt::format(
        "Config {{ device_name: {:?}, theme: {}, auto_discover: {}, auto_connect: {}, clipboard_sync: {}, "
        "hide_remote_cursor: {}, keep_awake: {}, close_to_tray: {}, launch_at_login: {}, auto_update: {}, "
        "switch_hotkeys: {}, share_keyboard: {}, restrict_incoming_to_lan: {}, cloud: {}, devices: {{{}}}, "
        "layout: Layout {{ revision: {}, edited_by: {}, places: {{{}}} }}, web_bridge: {}, web_bridge_port: {}, "
        "drop_folder: {:?}, diag_port: {}, seen_notifications: [{}], extend_receiver: {}, extend_serial: {}, "
        "extend_stats_overlay: {} }}",
        c.device_name, theme_name(c.theme), c.auto_discover, c.auto_connect, c.clipboard_sync, c.hide_remote_cursor,
        c.keep_awake, c.close_to_tray, c.launch_at_login, c.auto_update, c.switch_hotkeys, c.share_keyboard,
        c.restrict_incoming_to_lan, c.cloud, devices, c.layout.revision, c.layout.edited_by.to_string(), places,
        c.web_bridge, c.web_bridge_port, c.drop_folder,
        c.diag_port ? fmt::format("Some({})", *c.diag_port) : std::string("None"),
        fmt::join(c.seen_notifications, ", "), c.extend_receiver, c.extend_serial, c.extend_stats_overlay);
}

std::uint64_t next_layout_revision(std::uint64_t revision) {
    // Stops at the limit and does not wrap: a revision at or above k_max_saved_integer gives
    // exactly that limit, so the result stays within it and never falls back to 0. Below the limit
    // it simply goes up by 1.
    return revision >= k_max_saved_integer ? k_max_saved_integer : revision + 1;
}

Config default_config() {
    Config c;
    const char* host = std::getenv("HOSTNAME");
    // The null test must come first, as the others read the text. The UTF-8 test matters because
    // the name is later saved, and a TOML file has to be valid UTF-8. Without a usable HOSTNAME
    // the placeholder goes in, which load_config recognises and tries to replace.
    if (host != nullptr && host[0] != '\0' && is_valid_utf8(host)) {
        c.device_name = host;
    } else {
        c.device_name = std::string(k_placeholder_device_name);
    }
    return c;
}

std::optional<std::string> device_name_from_node_name(std::string_view name) {
    if (!is_valid_utf8(name)) return std::nullopt;
    // With no ".local" in the name, cut is npos and substr keeps everything. "studio.local" gives
    // "studio", and ".local" alone leaves nothing, so the result is nullopt and the caller keeps
    // the name it had.
    auto cut = name.find(".local");
    auto trimmed = core::trim_white_space(name.substr(0, cut));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<Config, std::string> deserialize_config(std::string_view text) {
    auto doc = toml_read::parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    // Parsing comes first, then the defaults, then the keys from the file over them. An empty
    // document is therefore valid and gives the plain defaults.
    Config c = default_config();
    if (auto r = read_top_level(*doc, c); !r) return std::unexpected(r.error());
    return c;
}

Config load_config_from(const std::filesystem::path& path) {
    // Has to run before any save of this path, because a non-secret save opens an existing
    // temporary file and does not create a new one.
    remove_leftover_temporary(path);
    auto read = read_store_file(path);
    if (read.found == StoreFileRead::Found::Unreadable) {
        // Both failure branches move the file away so that the next save does not overwrite what
        // the user had. If the move fails, the path is held and write_file_atomic refuses it for
        // the rest of the process. A missing file takes neither branch and gives the defaults
        // without a log line.
        set_aside_unreadable(path, read.why, "using defaults");
    } else if (read.found == StoreFileRead::Found::Contents) {
        auto config = deserialize_config(read.bytes);
        // The explicit move takes the Config out of the expected; returning `*config` would copy
        // its maps and strings.
        if (config) return std::move(*config);
        rt::log::warn(k_target, fmt::format("invalid config, using defaults: {}", config.error()));
        preserve_corrupt_file(path);
    }
    return default_config();
}

Config load_config() {
    Config config = load_config_from(config_path());
    // Applies to a name read from the file as well as to a default one: an empty name or the
    // placeholder text counts as not chosen. The replacement exists only in memory until something
    // saves the config. If the node name is unusable, the name stays as it was.
    if (config.device_name.empty() || config.device_name == k_placeholder_device_name) {
        if (auto node = node_name()) {
            if (auto name = device_name_from_node_name(*node)) config.device_name = std::move(*name);
        }
    }
    return config;
}

std::expected<std::string, StoreError> serialize_config(const Config& c) {
    TomlWriter w;
    // Turns the writer's plain error text into a StoreError, so that a number it rejects ends the
    // save with an error before any file is opened.
    auto range = [](const std::expected<void, std::string>& r) -> std::expected<void, StoreError> {
        if (!r) return std::unexpected(StoreError::invalid_data(r.error()));
        return {};
    };
    // In TOML a key belongs to the last table header above it, so all top-level values must be
    // written before the first header. That is why web_bridge and the fields after it come before
    // `devices` here, although Config declares them later. A scalar added below the headers would
    // be read back as part of a table.
    w.string_value("device_name", c.device_name);
    w.string_value("theme", theme_name(c.theme));
    w.bool_value("auto_discover", c.auto_discover);
    w.bool_value("auto_connect", c.auto_connect);
    w.bool_value("clipboard_sync", c.clipboard_sync);
    w.bool_value("hide_remote_cursor", c.hide_remote_cursor);
    w.bool_value("keep_awake", c.keep_awake);
    w.bool_value("close_to_tray", c.close_to_tray);
    w.bool_value("launch_at_login", c.launch_at_login);
    w.bool_value("auto_update", c.auto_update);
    w.bool_value("switch_hotkeys", c.switch_hotkeys);
    w.bool_value("share_keyboard", c.share_keyboard);
    w.bool_value("restrict_incoming_to_lan", c.restrict_incoming_to_lan);
    w.bool_value("cloud", c.cloud);
    w.bool_value("web_bridge", c.web_bridge);
    w.int_value("web_bridge_port", c.web_bridge_port);
    w.string_value("drop_folder", c.drop_folder);
    // TOML has no null, so an unset port is shown by leaving the key out; the reader then leaves
    // the option empty.
    if (c.diag_port) w.int_value("diag_port", *c.diag_port);
    if (auto r = range(w.uint_array("seen_notifications", c.seen_notifications)); !r) return std::unexpected(r.error());
    w.bool_value("extend_receiver", c.extend_receiver);
    w.int_value("extend_serial", c.extend_serial);
    w.bool_value("extend_stats_overlay", c.extend_stats_overlay);

    // With entries, each [devices.key] header implies its parent table, so the bare header is
    // needed only to show an empty one.
    if (c.devices.empty()) w.header({"devices"});
    for (const auto& [key, d] : c.devices) {
        w.header({"devices", key});
        w.string_value("edge", edge_choice_name(d.edge));
        w.float_value("align", d.align);
        w.float_value("pointer_gain", d.pointer_gain);
        w.float_value("pointer_accel", d.pointer_accel);
        w.float_value("scroll_speed", d.scroll_speed);
        w.bool_value("scroll_natural", d.scroll_natural);
        w.bool_value("translate_modifiers", d.translate_modifiers);
    }

    w.header({"layout"});
    // `revision` and `edited_by` have to stand between the [layout] header and the first places
    // header, or they would land in a place's table.
    if (auto r = range(w.uint_value("revision", c.layout.revision)); !r) return std::unexpected(r.error());
    w.string_value("edited_by", c.layout.edited_by.to_string());
    if (c.layout.places.empty()) w.header({"layout", "places"});
    for (const auto& [id, p] : c.layout.places) {
        auto key = id.to_string();
        w.header({"layout", "places", key});
        w.float_value("x", p.x);
        w.float_value("y", p.y);
        w.float_value("w", p.w);
        w.float_value("h", p.h);
    }
    return w.take();
}

// Each step runs only if the one before succeeded. The text is complete before the file is
// touched, so a value that cannot be written leaves the previous config.toml as it was.
std::expected<void, StoreError> save_config(const Config& config) {
    auto dir = ensure_config_dir();
    if (!dir) return std::unexpected(dir.error());
    auto text = serialize_config(config);
    if (!text) return std::unexpected(text.error());
    return write_file_atomic(*dir / "config.toml", *text);
}

}  // namespace tandemdesk::app
