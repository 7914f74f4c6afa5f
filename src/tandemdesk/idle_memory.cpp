// Giving memory back in the tray: malloc_trim, then dropping the clean pages of the libraries.
#include "idle_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtGui/QPixmapCache>
#include <QtGui/private/qfont_p.h>

namespace tandemdesk::ui {

namespace {

constexpr std::array<std::string_view, 3> k_window_libraries = {
    "/libQt6Quick",  // Quick, QuickTemplates2, QuickControls2, QuickControls2Impl, QuickLayouts…
    "/libQt6Qml",    // Qml, QmlModels, QmlWorkerScript
    "/qt6/qml/",     // the QML modules' plugins: the styles, layouts, effects
};

std::uint64_t kb_field(std::string_view rest) {
    const auto digits = rest.find_first_not_of(' ');
    if (digits == std::string_view::npos) return 0;
    std::uint64_t value = 0;
    std::from_chars(rest.data() + digits, rest.data() + rest.size(), value);
    return value;
}

// "7f12a000-7f12b000 r-xp 00000000 08:01 1234   /usr/lib/libfoo.so" into a mapping; false
// for a line of another form.
bool parse_header(std::string_view line, Mapping& out) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) return false;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    if (std::from_chars(line.data(), line.data() + dash, begin, 16).ec != std::errc{}) return false;
    if (std::from_chars(line.data() + dash + 1, line.data() + space, end, 16).ec != std::errc{}) return false;
    std::istringstream fields{std::string(line.substr(space + 1))};
    std::string perms, offset, device, inode, path;
    if (!(fields >> perms >> offset >> device >> inode)) return false;
    std::getline(fields >> std::ws, path);
    out = Mapping{.begin = begin, .end = end, .perms = std::move(perms), .path = std::move(path)};
    return true;
}

void release(bool (*windows_left)(), void (*none_left)()) {
    if (!windows_left()) {
        if (none_left != nullptr) none_left();
        // Pixmaps of icons and styles nobody shows; they are made again when asked for.
        QPixmapCache::clear();
        // The font engines with their glyph caches and shaping data, and with them the font
        // files they keep mapped: Qt keeps up to 4 MB of them however long nothing draws text.
        QFontCache::instance()->clear();
        const auto files = idle_files();
        const std::vector<std::string_view> names(files.begin(), files.end());
        (void)drop_file_pages(names);
    }
    // Last, so that the smaps text read above goes back too.
    ::malloc_trim(0);
}

}  // namespace

std::vector<Mapping> parse_smaps(std::string_view text) {
    std::vector<Mapping> out;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        const auto colon = line.find(':');
        const auto space = line.find(' ');
        // Field lines are "Name:   value kB"; a header has its first space before any colon.
        if (colon != std::string_view::npos && (space == std::string_view::npos || colon < space)) {
            if (out.empty()) continue;
            const auto name = line.substr(0, colon);
            if (name == "Rss") out.back().rss_kb = kb_field(line.substr(colon + 1));
            else if (name == "Anonymous") out.back().anonymous_kb = kb_field(line.substr(colon + 1));
            continue;
        }
        if (Mapping mapping; parse_header(line, mapping)) out.push_back(std::move(mapping));
    }
    return out;
}

std::vector<Mapping> own_mappings() {
    std::ifstream in("/proc/self/smaps");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_smaps(text.view());
}

bool file_pages_droppable(const Mapping& mapping, std::span<const std::string_view> libraries) {
    if (mapping.perms.size() < 4 || mapping.perms[1] == 'w' || mapping.end <= mapping.begin) return false;
    // Pages of a file only: "[heap]", "[vdso]", anonymous and deleted files are not read back.
    if (!mapping.path.starts_with('/') || mapping.path.ends_with(" (deleted)")) return false;
    if (mapping.anonymous_kb != 0 || mapping.rss_kb == 0) return false;
    return std::any_of(libraries.begin(), libraries.end(),
                       [&](std::string_view name) { return mapping.path.find(name) != std::string::npos; });
}

std::span<const std::string_view> window_libraries() { return k_window_libraries; }

std::vector<std::string> idle_files() {
    // Shared libraries by their name (".so", ".so.6"): Qt never unloads its libraries or plugins,
    // the loader never unloads the system's, and the front end's module stays until the end.
    std::vector<std::string> out{".so"};
    std::error_code ec;
    if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) out.push_back(exe.string());
    return out;
}

std::uint64_t drop_file_pages(std::span<const std::string_view> libraries) {
    std::uint64_t dropped = 0;
    for (const auto& mapping : own_mappings()) {
        if (!file_pages_droppable(mapping, libraries)) continue;
        // Clean pages of a file the process never wrote: the kernel may drop them at any time
        // itself, and a later touch reads them back (from the page cache while it has them,
        // so a rebuilt window costs minor faults rather than disk reads, unlike MADV_PAGEOUT).
        // Qt never unloads these libraries, so the range read above is still that mapping.
        if (::madvise(reinterpret_cast<void*>(mapping.begin), mapping.end - mapping.begin, MADV_DONTNEED) == 0) {
            dropped += mapping.rss_kb;
        }
    }
    return dropped;
}

void give_back_idle_memory(bool (*windows_left)(), void (*none_left)()) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        release(windows_left, none_left);
        return;
    }
    // Posted behind the deleteLater of the released objects, so it runs once they are gone.
    QMetaObject::invokeMethod(
        app, [windows_left, none_left] { release(windows_left, none_left); }, Qt::QueuedConnection);
}

}  // namespace tandemdesk::ui
