// The input hot path: encoding into a reused buffer and decoding small packets must not
// touch the heap. Counts global allocations made on this thread while a probe is open.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "core/packet.hpp"

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

void* counted_alloc(std::size_t n) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// The nothrow forms must come from the same allocator, or a buffer taken with
// `new (std::nothrow)` (std::stable_sort does) is freed by a mismatched delete.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (t_counting) ++t_allocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tandemdesk::core {
namespace {

struct AllocProbe {
    AllocProbe() {
        t_allocations = 0;
        t_counting = true;
    }
    ~AllocProbe() { t_counting = false; }
    std::size_t count() const { return t_allocations; }
};

TEST(PacketHotPath, EncodingIntoAReusedBufferAllocatesNothing) {
    std::vector<std::uint8_t> buf;
    ASSERT_TRUE(encode_packet(KeyDown{1, 4, 0}, buf));  // grows the buffer once
    buf.reserve(64);
    std::size_t allocations = 0;
    {
        AllocProbe probe;
        for (std::uint64_t i = 0; i < 1000; ++i) {
            (void)encode_packet(MouseMove{i * 1000003, 1.5, -2.0}, buf);
            (void)encode_packet(KeyDown{i, 4, 2}, buf);
        }
        allocations = probe.count();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST(PacketHotPath, DecodingSmallPacketsAllocatesNothing) {
    std::vector<std::uint8_t> move_bytes, key_bytes;
    ASSERT_TRUE(encode_packet(MouseMove{123456789, 1.5, -2.0}, move_bytes));
    ASSERT_TRUE(encode_packet(KeyDown{5, 4, 2}, key_bytes));
    std::size_t allocations = 0;
    bool all_ok = true;
    {
        AllocProbe probe;
        for (int i = 0; i < 1000; ++i) {
            all_ok = all_ok && decode_packet(move_bytes).has_value() && decode_packet(key_bytes).has_value();
        }
        allocations = probe.count();
    }
    EXPECT_TRUE(all_ok);
    EXPECT_EQ(allocations, 0u);
}

TEST(PacketHotPath, DecodingAChunkAllocatesOnlyItsData) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(encode_packet(TransferChunk{1, 2, Bytes(49'152, 7)}, bytes));
    std::size_t allocations = 0;
    {
        AllocProbe probe;
        auto p = decode_packet(bytes);
        allocations = probe.count();
        ASSERT_TRUE(p);
        EXPECT_EQ(std::get<TransferChunk>(*p).data.size(), 49'152u);
    }
    EXPECT_EQ(allocations, 1u);
}

}  // namespace
}  // namespace tandemdesk::core
