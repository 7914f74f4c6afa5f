// The DNS message codec: names, questions and the DNS-SD records, read with strict bounds.
#include "net/mdns/dns_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace tandemdesk::net::mdns::dns {

namespace {

// Turns DNS packets into Message values and back. Reader walks the bytes with a checked position,
// and parse_message calls it for the header, the questions and three record sections in wire
// order; Writer appends to one buffer and remembers where name suffixes were written, so that
// later names can point to them. Names travel between the two as escaped text: split_name undoes
// the escapes and checks lengths, join_labels puts them back, and name_key gives the form used for
// comparison. Errors come back as texts, and the first one ends the whole parse or encoding.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds just A to Z, as DNS compares names; other bytes, UTF-8 included, stay as they are and the
// locale has no say.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// --- reading ------------------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t pos() const { return pos_; }
    std::size_t size() const { return bytes_.size(); }
    // Relies on pos_ never exceeding the size; past it the subtraction would wrap to a huge
    // number.
    std::size_t remaining() const { return bytes_.size() - pos_; }

    // Like u16 and u32, leaves the position alone when it fails.
    std::expected<std::uint8_t, std::string> u8() {
        if (remaining() < 1) return std::unexpected(std::string("message ends early"));
        return bytes_[pos_++];
    }
    std::expected<std::uint16_t, std::string> u16() {
        if (remaining() < 2) return std::unexpected(std::string("message ends early"));
        // Network order, high byte first: 0x01 0x02 gives 0x0102.
        std::uint16_t v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::expected<std::uint32_t, std::string> u32() {
        if (remaining() < 4) return std::unexpected(std::string("message ends early"));
        std::uint32_t v = (std::uint32_t{bytes_[pos_]} << 24) | (std::uint32_t{bytes_[pos_ + 1]} << 16) |
                          (std::uint32_t{bytes_[pos_ + 2]} << 8) | std::uint32_t{bytes_[pos_ + 3]};
        pos_ += 4;
        return v;
    }
    // Does no bounds check, so the caller must have made sure that n bytes remain. The span points
    // into the message and copies nothing.
    std::span<const std::uint8_t> take(std::size_t n) {
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // Unchecked as well; the callers go back to a start they saved or forward to a record end
    // already tested against the message.
    void seek(std::size_t p) { pos_ = p; }

    // Reads a possibly compressed name at the current position. Each pointer must
    // point before the place the previous jump started from, so the walk always
    // moves backwards and terminates; hops are bounded on top of that.
    std::expected<std::string, std::string> name() {
        std::vector<std::string> labels;
        // Starts at 1 for the closing zero byte. Labels reached through pointers count too, while
        // the pointers themselves do not, so the limit holds for the expanded name.
        std::size_t wire_len = 1;
        std::size_t cur = pos_;
        // The next pointer must aim below this. A pointer at 44 in a name that began at 40 may
        // lead to 12 but not to 40, which would read the same labels again.
        std::size_t limit = pos_;
        std::size_t end_pos = 0;
        bool jumped = false;
        int hops = 0;
        for (;;) {
            if (cur >= bytes_.size()) return std::unexpected(std::string("name runs past the end"));
            std::uint8_t len = bytes_[cur];
            if ((len & 0xC0) == 0xC0) {
                if (cur + 1 >= bytes_.size()) return std::unexpected(std::string("name runs past the end"));
                // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the
                // first byte after the header.
                std::size_t target = (std::size_t{len & 0x3Fu} << 8) | bytes_[cur + 1];
                // The name ends in the record stream right after its first pointer, wherever the
                // walk goes from there. Later jumps must not change this position.
                if (!jumped) end_pos = cur + 2;
                if (target >= limit) return std::unexpected(std::string("compression pointer does not point back"));
                if (++hops > k_max_pointer_hops) return std::unexpected(std::string("too many compression pointers"));
                limit = target;
                cur = target;
                jumped = true;
                continue;
            }
            // Top bits 01 and 10 are refused, which leaves lengths of 0 to 63 for the code below.
            if ((len & 0xC0) != 0) return std::unexpected(std::string("unknown label type"));
            if (len == 0) {
                if (!jumped) end_pos = cur + 1;
                break;
            }
            if (cur + 1 + len > bytes_.size()) return std::unexpected(std::string("label runs past the end"));
            wire_len += std::size_t{len} + 1;
            if (wire_len > k_max_name_wire) return std::unexpected(std::string("name longer than 255 bytes"));
            labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + cur + 1), len);
            cur += std::size_t{len} + 1;
        }
        // Moved only on success; the walk itself uses cur.
        pos_ = end_pos;
        return join_labels(labels);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::expected<Question, std::string> read_question(Reader& r) {
    Question q;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    auto t = r.u16();
    if (!t) return std::unexpected(t.error());
    auto c = r.u16();
    if (!c) return std::unexpected(c.error());
    q.qtype = *t;
    // mDNS takes the top bit of the class to ask for a unicast reply, so 0x8001 is class 1 with
    // unicast_response set.
    q.qclass = static_cast<std::uint16_t>(*c & 0x7FFF);
    q.unicast_response = (*c & 0x8000) != 0;
    return q;
}

// Reads the next name and then the blocks of the type bitmap up to end. The caller must have
// checked that end lies within the message.
std::expected<NsecData, std::string> read_nsec(Reader& r, std::size_t end) {
    NsecData nsec;
    auto n = r.name();
    if (!n) return std::unexpected(n.error());
    // Also keeps end - r.pos() below from wrapping around.
    if (r.pos() > end) return std::unexpected(std::string("name runs past its record"));
    nsec.next = std::move(*n);
    int last_window = -1;
    while (r.pos() < end) {
        if (end - r.pos() < 2) return std::unexpected(std::string("NSEC bitmap truncated"));
        // Two bytes are known to remain before end, so neither read can fail.
        std::uint8_t window = *r.u8();
        std::uint8_t len = *r.u8();
        // A block holds 1 to 32 bytes, enough for the 256 types of a window, and windows must
        // rise. Starting from -1 lets window 0 come first and rules out a repeated window.
        if (len == 0 || len > 32 || static_cast<int>(window) <= last_window)
            return std::unexpected(std::string("malformed NSEC bitmap"));
        if (r.pos() + len > end) return std::unexpected(std::string("NSEC bitmap runs past its record"));
        last_window = window;
        auto b = r.take(len);
        for (std::size_t i = 0; i < b.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                // Bits count from the most significant one: in window 0, byte 4 with mask 0x40 is
                // bit 1 and stands for type 4 * 8 + 1 = 33, SRV.
                if (b[i] & (0x80 >> bit)) nsec.types.push_back(static_cast<std::uint16_t>(window * 256 + i * 8 + bit));
            }
        }
    }
    return nsec;
}

// Relies on read_record having checked that rdlen bytes remain, which is why the fixed fields are
// read without testing for errors. It may stop short of the end; read_record then skips what is
// left.
std::expected<RecordData, std::string> read_rdata(Reader& r, std::uint16_t rtype, std::size_t rdlen) {
    const std::size_t start = r.pos();
    const std::size_t end = start + rdlen;
    // A compressed name may refer to bytes far outside this record. What has to stay within it is
    // the position after the name.
    auto name_in_rdata = [&]() -> std::expected<std::string, std::string> {
        auto n = r.name();
        if (!n) return n;
        if (r.pos() > end) return std::unexpected(std::string("name runs past its record"));
        return n;
    };
    switch (rtype) {
        case type::A: {
            if (rdlen != 4) return std::unexpected(fmt::format("A record of {} bytes", rdlen));
            auto b = r.take(4);
            return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
        }
        case type::AAAA: {
            if (rdlen != 16) return std::unexpected(fmt::format("AAAA record of {} bytes", rdlen));
            auto b = r.take(16);
            asio::ip::address_v6::bytes_type bytes{};
            std::copy(b.begin(), b.end(), bytes.begin());
            return asio::ip::address_v6(bytes);
        }
        case type::PTR: {
            auto n = name_in_rdata();
            if (!n) return std::unexpected(n.error());
            return PtrData{std::move(*n)};
        }
        case type::SRV: {
            // Three 16-bit fields take 6 bytes and the shortest name, the root, takes 1.
            if (rdlen < 7) return std::unexpected(std::string("SRV record too short"));
            SrvData srv;
            srv.priority = *r.u16();
            srv.weight = *r.u16();
            srv.port = *r.u16();
            auto n = name_in_rdata();
            if (!n) return std::unexpected(n.error());
            srv.target = std::move(*n);
            return srv;
        }
        case type::TXT: {
            TxtData txt;
            // No data at all means the same as one empty string, which is what we write.
            if (rdlen == 0) txt.strings.emplace_back();
            while (r.pos() < end) {
                std::uint8_t len = *r.u8();
                if (r.pos() + len > end) return std::unexpected(std::string("TXT string runs past its record"));
                auto b = r.take(len);
                txt.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
            }
            return txt;
        }
        case type::NSEC: {
            // Some responders write the bitmap header with 16-bit fields; such a record
            // is kept as raw data instead of costing the whole message.
            auto nsec = read_nsec(r, end);
            if (nsec) return std::move(*nsec);
            // read_nsec may have stopped anywhere, so the copy has to begin again from the saved
            // start.
            r.seek(start);
            auto b = r.take(rdlen);
            return RawData{std::vector<std::uint8_t>(b.begin(), b.end())};
        }
        default: {
            auto b = r.take(rdlen);
            return RawData{std::vector<std::uint8_t>(b.begin(), b.end())};
        }
    }
}

std::expected<Record, std::string> read_record(Reader& r) {
    Record rec;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    rec.name = std::move(*name);
    auto t = r.u16();
    // Each read happens only if the one before succeeded, and otherwise hands its error on.
    // Testing rdlen therefore covers all four, and t, c and ttl can be used without a check after
    // that.
    auto c = t ? r.u16() : std::expected<std::uint16_t, std::string>(std::unexpected(t.error()));
    auto ttl = c ? r.u32() : std::expected<std::uint32_t, std::string>(std::unexpected(c.error()));
    auto rdlen = ttl ? r.u16() : std::expected<std::uint16_t, std::string>(std::unexpected(ttl.error()));
    if (!rdlen) return std::unexpected(rdlen.error());
    // The bounds checks in read_rdata and read_nsec build on this one.
    if (*rdlen > r.remaining()) return std::unexpected(std::string("record data runs past the end"));
    rec.rtype = *t;
    rec.rclass = static_cast<std::uint16_t>(*c & 0x7FFF);
    // In a record the top bit of the class is the cache-flush mark, where a question uses it for
    // the unicast reply.
    rec.cache_flush = (*c & 0x8000) != 0;
    rec.ttl = *ttl;
    const std::size_t end = r.pos() + *rdlen;
    auto data = read_rdata(r, rec.rtype, *rdlen);
    if (!data) return std::unexpected(data.error());
    rec.data = std::move(*data);
    // Skips bytes the type's reader left over, so the next record starts in the right place.
    r.seek(end);
    return rec;
}

// --- writing ------------------------------------------------------------------------

class Writer {
public:
    // Must hold the message from its first byte, because compression offsets are positions in this
    // buffer.
    std::vector<std::uint8_t> out;

    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
    // Fills in a value that was not known when its place was reserved; both bytes must have been
    // written already.
    void put16_at(std::size_t at, std::uint16_t v) {
        out[at] = static_cast<std::uint8_t>(v >> 8);
        out[at + 1] = static_cast<std::uint8_t>(v);
    }

    std::expected<void, std::string> name(std::string_view text) {
        // Bad names fail here, before a byte is written. It also guarantees labels of 1 to 63
        // bytes, so a length byte cannot look like a pointer.
        auto labels = split_name(text);
        if (!labels) return std::unexpected(labels.error());
        for (std::size_t i = 0; i < labels->size(); ++i) {
            // Holds the suffix from label i on in wire form. The length bytes keep a single label
            // "a.b" (3, a.b) apart from the two labels a and b (1, a, 1, b).
            std::string key;
            for (std::size_t j = i; j < labels->size(); ++j) {
                key.push_back(static_cast<char>((*labels)[j].size()));
                key += (*labels)[j];  // exact bytes: a pointer must not change a name's case
            }
            if (auto it = suffixes_.find(key); it != suffixes_.end()) {
                // A pointer ends the name, so no zero byte follows. If "a.local." was written at
                // offset 12, its "local" begins at 14, and a later "b.local." becomes the label b
                // followed by C0 0E.
                u16(static_cast<std::uint16_t>(0xC000 | it->second));
                return {};
            }
            // A pointer has 14 bits for the offset, so suffixes that start too far into the
            // message are not remembered. They are still written, just not pointed to.
            if (out.size() < 0x3FFF) suffixes_.emplace(std::move(key), static_cast<std::uint16_t>(out.size()));
            u8(static_cast<std::uint8_t>((*labels)[i].size()));
            bytes(std::span(reinterpret_cast<const std::uint8_t*>((*labels)[i].data()), (*labels)[i].size()));
        }
        u8(0);
        return {};
    }

private:
    // Suffix in wire form to its offset in out. It covers the whole message, so names in records
    // can point to names in questions.
    std::unordered_map<std::string, std::uint16_t> suffixes_;
};

// Writes the data without its length, which write_record adds. The layout follows the type held in
// the variant, not rtype, so the two have to agree.
std::expected<void, std::string> write_rdata(Writer& w, const RecordData& data) {
    struct Visit {
        Writer& w;
        std::expected<void, std::string> operator()(const asio::ip::address_v4& a) {
            auto b = a.to_bytes();
            w.bytes(b);
            return {};
        }
        std::expected<void, std::string> operator()(const asio::ip::address_v6& a) {
            auto b = a.to_bytes();
            w.bytes(b);
            return {};
        }
        std::expected<void, std::string> operator()(const PtrData& p) { return w.name(p.target); }
        std::expected<void, std::string> operator()(const SrvData& s) {
            w.u16(s.priority);
            w.u16(s.weight);
            w.u16(s.port);
            return w.name(s.target);
        }
        std::expected<void, std::string> operator()(const TxtData& t) {
            if (t.strings.empty()) {
                w.u8(0);  // an empty TXT still holds one empty string
                return {};
            }
            for (const auto& s : t.strings) {
                // The length goes into one byte; a longer string would be cut to a wrong length
                // and shift everything after it.
                if (s.size() > 255) return std::unexpected(fmt::format("TXT string of {} bytes", s.size()));
                w.u8(static_cast<std::uint8_t>(s.size()));
                w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
            }
            return {};
        }
        std::expected<void, std::string> operator()(const NsecData& n) {
            if (auto r = w.name(n.next); !r) return r;
            // The map sorts the windows, which gives the rising order read_nsec insists on
            // whatever the order of the types. New bitmaps start zeroed, and a type listed twice
            // sets the same bit again.
            std::map<int, std::array<std::uint8_t, 32>> windows;
            for (auto t : n.types) {
                auto& bm = windows[t >> 8];
                int low = t & 0xFF;
                bm[static_cast<std::size_t>(low / 8)] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
            }
            for (const auto& [window, bm] : windows) {
                // Trailing zero bytes are left out. Types 1 and 33 set 0x40 in bytes 0 and 4, so 5
                // bytes are written. The length cannot fall to 0, as a window exists only once a
                // type has set a bit in it.
                std::size_t len = 32;
                while (len > 0 && bm[len - 1] == 0) --len;
                w.u8(static_cast<std::uint8_t>(window));
                w.u8(static_cast<std::uint8_t>(len));
                w.bytes(std::span(bm.data(), len));
            }
            return {};
        }
        std::expected<void, std::string> operator()(const RawData& r) {
            w.bytes(r.bytes);
            return {};
        }
    };
    return std::visit(Visit{w}, data);
}

// On failure part of the record stays in the buffer, so the caller has to give up the whole
// message.
std::expected<void, std::string> write_record(Writer& w, const Record& rec) {
    if (auto r = w.name(rec.name); !r) return r;
    w.u16(rec.rtype);
    w.u16(static_cast<std::uint16_t>((rec.rclass & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0)));
    w.u32(rec.ttl);
    const std::size_t len_at = w.out.size();
    // Holds the place of the data length, which is unknown until the names inside have been
    // compressed.
    w.u16(0);
    if (auto r = write_rdata(w, rec.data); !r) return r;
    // The 2 is the length field itself: with the field at 30, an A record ends at 36 and has 36 -
    // 30 - 2 = 4 bytes.
    const std::size_t len = w.out.size() - len_at - 2;
    if (len > 0xFFFF) return std::unexpected(std::string("record data too long"));
    w.put16_at(len_at, static_cast<std::uint16_t>(len));
    return {};
}

}  // namespace

// --- names ---------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> split_name(std::string_view name) {
    std::vector<std::string> labels;
    // The root name has no labels, and both spellings of it are accepted.
    if (name.empty() || name == ".") return labels;
    std::string label;
    std::size_t wire_len = 1;
    // Closes the current label and counts it with its length byte. Dots at the start or two in a
    // row arrive here with an empty label and are refused.
    auto finish = [&]() -> std::expected<void, std::string> {
        if (label.empty()) return std::unexpected(fmt::format("empty label in \"{}\"", name));
        if (label.size() > k_max_label)
            return std::unexpected(fmt::format("label longer than {} bytes in \"{}\"", k_max_label, name));
        wire_len += label.size() + 1;
        if (wire_len > k_max_name_wire) return std::unexpected(std::string("name longer than 255 bytes"));
        labels.push_back(std::move(label));
        label.clear();
        return {};
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '.') {
            if (auto r = finish(); !r) return std::unexpected(r.error());
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= name.size()) return std::unexpected(std::string("name ends in a backslash"));
            // A digit after the backslash starts a code of exactly three digits: \046 puts a dot
            // into the label instead of ending it. Values above 255 do not fit a byte.
            if (is_digit(name[i + 1])) {
                if (i + 3 >= name.size() || !is_digit(name[i + 2]) || !is_digit(name[i + 3]))
                    return std::unexpected(std::string("bad \\DDD escape in name"));
                int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
                if (v > 255) return std::unexpected(std::string("bad \\DDD escape in name"));
                label.push_back(static_cast<char>(v));
                // Skips the three digits; the loop's own step then moves past the last of them.
                i += 3;
            } else {
                label.push_back(name[i + 1]);
                ++i;
            }
            continue;
        }
        label.push_back(c);
    }
    // Text without a final dot still has its last label pending. With the dot it is already
    // closed, so "a.b" and "a.b." give the same labels.
    if (!label.empty()) {
        if (auto r = finish(); !r) return std::unexpected(r.error());
    }
    return labels;
}

// The inverse of the escapes in split_name: the label "a.b" becomes a\.b and a tab becomes \009.
// Without it a dot inside a label would read as a separator.
std::string escape_label(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; this way UTF-8 goes through unchanged.
        auto u = static_cast<unsigned char>(c);
        if (c == '.' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\{:03d}", u);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The result always ends in a dot, and split_name turns it back into the same labels.
std::string join_labels(const std::vector<std::string>& labels) {
    if (labels.empty()) return ".";
    std::string out;
    for (const auto& l : labels) {
        out += escape_label(l);
        out.push_back('.');
    }
    return out;
}

// Splitting first undoes differences in spelling, so "\065.local" and "a.local." both give
// "a.local.". A name that cannot be split is just lowercased, which still lets it be compared.
std::string name_key(std::string_view name) {
    auto labels = split_name(name);
    if (!labels) return lower(name);
    for (auto& l : *labels) l = lower(l);
    return join_labels(*labels);
}

bool names_equal(std::string_view a, std::string_view b) { return name_key(a) == name_key(b); }

// TTL and the cache-flush bit take no part, so a record that is merely renewed still counts as the
// same one.
bool same_record(const Record& a, const Record& b) {
    if (a.rtype != b.rtype || a.rclass != b.rclass || !names_equal(a.name, b.name)) return false;
    // Makes the std::get calls below valid. It also tells an NSEC record that was parsed from one
    // kept as raw data.
    if (a.data.index() != b.data.index()) return false;
    // Host names inside PTR and SRV data ignore case like record names do; the remaining kinds are
    // compared exactly.
    if (auto* pa = std::get_if<PtrData>(&a.data)) return names_equal(pa->target, std::get<PtrData>(b.data).target);
    if (auto* sa = std::get_if<SrvData>(&a.data)) {
        const auto& sb = std::get<SrvData>(b.data);
        return sa->priority == sb.priority && sa->weight == sb.weight && sa->port == sb.port &&
               names_equal(sa->target, sb.target);
    }
    return a.data == b.data;
}

// --- messages ------------------------------------------------------------------------

std::expected<Message, std::string> parse_message(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    // The header is six 16-bit fields, so with 12 bytes present the reads below cannot fail.
    if (bytes.size() < 12) return std::unexpected(std::string("message shorter than its header"));
    Message m;
    m.id = *r.u16();
    m.flags = *r.u16();
    const std::uint16_t qd = *r.u16(), an = *r.u16(), ns = *r.u16(), ar = *r.u16();
    // No memory is set aside for the announced counts. Each entry takes bytes from the message, so
    // a false count ends in an error as soon as they run out.
    for (std::uint16_t i = 0; i < qd; ++i) {
        auto q = read_question(r);
        if (!q) return std::unexpected(q.error());
        m.questions.push_back(std::move(*q));
    }
    // The sections follow one another without markers, so this order has to match the wire. Bytes
    // after the last record are ignored.
    for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
        for (std::uint16_t i = 0; i < count; ++i) {
            auto rec = read_record(r);
            if (!rec) return std::unexpected(rec.error());
            section->push_back(std::move(*rec));
        }
    }
    return m;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_message(const Message& m) {
    // The header counts have 16 bits; a larger number would be cut and no longer match what
    // follows.
    if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
        m.additionals.size() > 0xFFFF)
        return std::unexpected(std::string("too many entries in one message"));
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(static_cast<std::uint16_t>(m.questions.size()));
    w.u16(static_cast<std::uint16_t>(m.answers.size()));
    w.u16(static_cast<std::uint16_t>(m.authorities.size()));
    w.u16(static_cast<std::uint16_t>(m.additionals.size()));
    // Questions and records share one Writer, so a record that repeats a question's name costs a
    // 2-byte pointer.
    for (const auto& q : m.questions) {
        if (auto r = w.name(q.name); !r) return std::unexpected(r.error());
        w.u16(q.qtype);
        w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& rec : *section) {
            if (auto r = write_record(w, rec); !r) return std::unexpected(r.error());
        }
    }
    return std::move(w.out);
}

// Splits at the first '=', so "path=/a=b" gives "path" and "/a=b". A string without '=' gets an
// empty value, just as "key=" does. Empty strings and those with no key are skipped, while order,
// case and repeated keys are kept for the caller to deal with.
std::vector<std::pair<std::string, std::string>> txt_properties(const TxtData& txt) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : txt.strings) {
        if (s.empty() || s.front() == '=') continue;
        auto eq = s.find('=');
        if (eq == std::string::npos)
            out.emplace_back(s, std::string());
        else
            out.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    }
    return out;
}

}  // namespace tandemdesk::net::mdns::dns
