// Cleaning of file and folder names from other machines, before anything is made on disk.
#include "core/sanitize.hpp"

#include <algorithm>
#include <limits>

namespace tandemdesk::core {

namespace {

// Turns names and relative paths that may hold arbitrary bytes into valid UTF-8 components of
// bounded length. A decoder steps through the bytes one character or ill-formed run at a time, and
// the repair and trimming loops are built on it. A name has its encoding repaired first, is then
// cleaned, and is capped last, because the cleaning and capping steps assume valid UTF-8 and
// cleaning can lengthen a name. A relative path is split on '/', and its parts go through the same
// steps one by one; a single bad part refuses the whole path. The functions share no state, so
// their only order is that of the nested calls.
constexpr char32_t k_replacement = 0xFFFD;
constexpr std::string_view k_replacement_utf8 = "\xEF\xBF\xBD";

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes consumed; an ill-formed run gives U+FFFD over its maximal subpart
    // False means the source bytes cannot be copied through. The code point alone does not show
    // this, since a genuine U+FFFD in the input decodes as valid.
    bool valid;
};

// One step of a lossy UTF-8 decoder following the well-formed byte ranges of Unicode
// (no overlongs, no surrogates, nothing above U+10FFFF).
Decoded decode_one(std::string_view s, std::size_t pos) {
    // Requires pos < s.size(). The length returned is at least 1, which is what makes the callers'
    // loops end.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        // These limits on the first continuation byte do the range checks: E0 and F0 raise the
        // minimum to shut out overlongs, ED lowers the maximum to shut out surrogates, and F4
        // lowers it to stop at U+10FFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {k_replacement, 1, false};
    }

    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // The offending byte is not consumed, so decoding resumes on it: E2 82 41 gives one
        // invalid run of length 2, then 'A'.
        if (pos + len >= s.size()) return {k_replacement, len, false};
        const unsigned char c = byte(pos + len);
        // Only the first continuation byte has a narrowed range.
        if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return {k_replacement, len, false};
        // Six payload bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
        ++len;
    }
    return {cp, len, true};
}

bool is_replaced_in_names(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: return false;
    }
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
    // The loop below may read s[max] because this return leaves only longer texts. With "aé" (3
    // bytes) and max 2, s[2] is a continuation byte, so the cut moves back to 1.
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Caps a name at 200 bytes, keeping a real extension (a dot that is neither first nor last).
std::string cap_length(std::string name) {
    if (name.size() <= k_max_file_name_bytes) return name;
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
    // The subtraction counts the dot as part of the extension. A 250-byte stem with ".txt" is cut
    // to 196 bytes, 200 in total; an extension of 200 bytes or more is not preserved and the name
    // is cut plainly.
    if (has_ext && name.size() - dot < k_max_file_name_bytes) {
        const std::string_view view(name);
        std::string out(utf8_prefix(view.substr(0, dot), k_max_file_name_bytes - (name.size() - dot)));
        out.append(view.substr(dot));
        return out;
    }
    return std::string(utf8_prefix(name, k_max_file_name_bytes));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, independent of the locale; bytes of multi-byte characters must
        // match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Steps up to the reserved-stem check, on text that is already valid UTF-8.
std::string clean_name(std::string_view valid) {
    // Only the text after the last separator of either kind survives: "a\b/c.txt" becomes "c.txt",
    // and "dir/" becomes empty and ends as the fallback name.
    const std::size_t sep = valid.find_last_of("/\\");
    if (sep != std::string_view::npos) valid.remove_prefix(sep + 1);

    std::string replaced;
    replaced.reserve(valid.size());
    for (std::size_t pos = 0; pos < valid.size();) {
        const Decoded d = decode_one(valid, pos);
        if (is_replaced_in_names(d.code_point)) {
            replaced.push_back('_');
        } else {
            replaced.append(valid.substr(pos, d.length));
        }
        pos += d.length;
    }

    // Runs after the replacement, so a tab or newline at either end is already '_' and is not
    // trimmed away. The view points into `replaced`, hence the copies made on return.
    std::string_view name = trim_white_space(replaced);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    if (name.empty()) return std::string(k_fallback_file_name);

    // The stem ends at the first dot, not the last, so "con.tar.gz" is matched as "con" and
    // becomes "_con.tar.gz".
    const std::string_view stem = name.substr(0, name.find('.'));
    const bool reserved = std::any_of(k_reserved_file_stems.begin(), k_reserved_file_stems.end(),
                                      [&](std::string_view r) { return equals_ignoring_ascii_case(stem, r); });
    return reserved ? "_" + std::string(name) : std::string(name);
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // A starting size only: one bad byte grows into the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_one(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.length));
        } else {
            out.append(k_replacement_utf8);
        }
        pos += d.length;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // Starting from crossed bounds makes text that is empty or all white space end with begin >=
    // end, giving an empty view. For "  a b " the bounds become 2 and 5. The result points into
    // the caller's buffer.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_one(text, pos);
        if (!is_white_space(d.code_point)) {
            begin = std::min(begin, pos);
            end = pos + d.length;
        }
        pos += d.length;
    }
    return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

std::string sanitize_file_name(std::string_view name) { return cap_length(clean_name(to_valid_utf8(name))); }

std::optional<std::vector<std::string>> sanitize_relative_path(std::string_view path) {
    if (path.empty() || path.find('\\') != std::string_view::npos || path.front() == '/') return std::nullopt;
    // Must outlive `parts`, whose views point into it.
    const std::string valid = to_valid_utf8(path);

    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = valid.find('/', start);
        parts.push_back(std::string_view(valid).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        // Checked while splitting, so a path with very many slashes stops at the 17th part.
        if (parts.size() > k_max_path_components) return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }

    std::vector<std::string> out;
    out.reserve(parts.size());
    for (std::string_view part : parts) {
        // Tested before cleaning, which would turn ".." into the fallback name. Doubled and
        // trailing slashes show up here as empty parts.
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        std::string cleaned = cap_length(clean_name(part));
        // Hidden entries stay hidden: the dots the name arrived with are put back.
        const std::size_t dots = part.find_first_not_of('.');
        // For ".git", dots is 1 and the cleaned "git" becomes ".git" again. A part made only of
        // dots, such as "...", gets all of them back in front of the fallback name.
        if (dots != 0) {
            const std::size_t own_dots = std::min(cleaned.find_first_not_of('.'), cleaned.size());
            std::string restored(dots == std::string_view::npos ? part.size() : dots, '.');
            restored.append(cleaned, own_dots);
            // The dots can push a long name past the cap again.
            cleaned = cap_length(std::move(restored));
        }
        out.push_back(std::move(cleaned));
    }
    return out;
}

std::optional<std::string> first_path_component(std::string_view path) {
    // Without a slash, find gives npos and the whole text is the head. Only the encoding is
    // repaired here; the other cleaning steps are not applied.
    const std::string_view head = path.substr(0, path.find('/'));
    if (head.empty()) return std::nullopt;
    return to_valid_utf8(head);
}

void add_named_count(NamedCounts& list, std::string_view name, std::uint64_t amount) {
    for (auto& entry : list) {
        if (entry.name == name) {
            // An entry 5 below the maximum that is given 10 takes 5 and stays at the maximum
            // instead of wrapping. A new name is appended even with amount 0, so entries keep the
            // order of first appearance.
            const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - entry.amount;
            entry.amount += std::min(amount, room);
            return;
        }
    }
    list.push_back(NamedCount{std::string(name), amount});
}

}  // namespace tandemdesk::core
