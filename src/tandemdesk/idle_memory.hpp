#pragma once

// Giving memory back once a window is released and the program idles in the tray.
//
// Two kinds of pages stay with the process after the window's objects are gone: heap that
// glibc keeps in its free lists, and the pages of the libraries (and of the program) that
// start-up and the window touched, which stay mapped for as long as they are loaded although
// the tray's idle loop runs a small part of them. The first go back with malloc_trim; the
// second are unmapped from the process with madvise, but only where a mapping holds nothing
// but the file's own unmodified pages (read-only, no copied-on-write page in it), so that
// touching them again reads the same bytes back from the file (the page cache, usually).
// UI thread only.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandemdesk::ui {

// One mapping of /proc/<pid>/smaps with the figures the release looks at.
struct Mapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::string perms;
    std::string path;
    std::uint64_t rss_kb = 0;
    std::uint64_t anonymous_kb = 0;
};

std::vector<Mapping> parse_smaps(std::string_view text);
// This process's mappings now.
std::vector<Mapping> own_mappings();

// True for a mapping of a file whose path contains one of `libraries`, that cannot be written
// and holds no anonymous (copied-on-write) page, with something resident: its pages can be
// dropped and read back unchanged.
bool file_pages_droppable(const Mapping& mapping, std::span<const std::string_view> libraries);

// The libraries only a window uses: Qt Quick, QML, the controls and their QML plugins.
std::span<const std::string_view> window_libraries();
// What the idle tray drops: every shared library and the program itself. Only files that stay
// mapped until the process ends, so that no range read from smaps can have been given to
// another mapping by the time it is dropped (fonts and other mapped data files can be).
std::vector<std::string> idle_files();

// Drops the resident pages of every droppable mapping of this process; the kilobytes that
// were resident in them.
std::uint64_t drop_file_pages(std::span<const std::string_view> libraries);

// The release after a window went: freed heap back to the system and, when `windows_left`
// answers false, `none_left` run (what only windows need goes first), the pixmap and font
// caches emptied and the pages of the idle files dropped. Runs from the event loop once the objects
// the release deleted later (deleteLater) are gone, at once without an application.
void give_back_idle_memory(bool (*windows_left)(), void (*none_left)() = nullptr);

}  // namespace tandemdesk::ui
