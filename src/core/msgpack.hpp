#pragma once

// A minimal MessagePack writer and pull reader. The reader reports failures with the
// texts that peers' decoders use, tells a missing format byte from a value cut short,
// and keeps a nesting budget; it never reserves memory by a length the input declares.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandemdesk::core::msgpack {

// Appends values to a caller-owned buffer. Lengths that MessagePack cannot express
// (above 2^32 - 1) mark the writer failed instead of producing a broken encoding.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void nil() { out_.push_back(0xc0); }
    void boolean(bool v) { out_.push_back(v ? 0xc3 : 0xc2); }
    // Always the smallest unsigned form.
    void uint(std::uint64_t v);
    void f32(float v);
    void f64(double v);
    void str(std::string_view v);
    void bin(std::span<const std::uint8_t> v);
    void array_header(std::size_t n);
    void map_header(std::size_t n);

    bool failed() const { return failed_; }
    const char* failure() const { return failure_; }

private:
    void be(std::uint64_t v, int bytes);
    void fail(const char* why) {
        if (!failed_) failure_ = why;
        failed_ = true;
    }

    std::vector<std::uint8_t>& out_;
    bool failed_ = false;
    const char* failure_ = "";
};

// The name of a format byte as decoders print it: "FixStr(3)", "U8", "Reserved", ...
std::string marker_name(std::uint8_t marker);

inline bool is_map_marker(std::uint8_t m) { return (m & 0xf0) == 0x80 || m == 0xde || m == 0xdf; }
inline bool is_nil_marker(std::uint8_t m) { return m == 0xc0; }

// The head of one value: scalars with their payload, strings and binaries with their
// bytes, arrays and maps with their element count, extensions with their data length
// (the type byte and data are not consumed).
struct Head {
    enum class Type : std::uint8_t { Nil, Bool, Uint, Int, F32, F64, Str, Bin, Array, Map, Ext, Reserved };
    Type type = Type::Nil;
    std::uint8_t marker = 0;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;  // F32 widened, or F64
    std::span<const std::uint8_t> bytes;
    std::uint32_t len = 0;

    bool is_number() const { return type == Type::Uint || type == Type::Int || type == Type::F32 || type == Type::F64; }
};

class Reader {
public:
    static constexpr int k_depth_budget = 1024;

    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    // Failure state: every operation returns false once failed; the first text stays.
    bool fail(std::string text);
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return in_.size() - pos_; }

    // The next format byte without consuming it; at the end of input this fails.
    bool peek_marker(std::uint8_t& m);
    bool read_marker(std::uint8_t& m);
    // The payload of a value, after its format byte.
    bool read_be(int bytes, std::uint64_t& out);
    bool read_bytes(std::size_t n, std::span<const std::uint8_t>& out);
    bool skip_bytes(std::size_t n);

    // Reads any value's head (see Head). Reserved (0xc1) is returned as a type, not failed.
    bool read_head(Head& h);
    // Reads the head of a value that must be a number, nil or boolean; any other format
    // fails with "wrong msgpack marker {}".
    bool read_num_head(Head& h);
    // Reads the element count of an array/map marker already consumed.
    bool read_container_len(std::uint8_t marker, std::uint32_t& len);

    // Nesting budget: enter() before the contents of an array, map or extension.
    bool enter();
    void leave() { ++depth_; }

    // Reads past one whole value of any kind, within the nesting budget.
    bool skip_value();

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    int depth_ = k_depth_budget;
    bool failed_ = false;
    std::string error_;
};

// What a decoder found, as shown in "invalid type: {}, expected {}" texts:
// "unit value", "boolean `true`", "integer `-1`", "floating point `2.0`",
// "string \"abc\"", "byte array", "sequence", "map", "newtype struct".
// A string head must hold valid UTF-8.
std::string unexpected_text(const Head& h);

}  // namespace tandemdesk::core::msgpack
