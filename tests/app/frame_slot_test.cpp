// The picture slot between an extend session's decoder and the display window: its
// recycling of large buffers, its counters and its generations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "app/extend/frame_slot.hpp"

namespace tandemdesk::app::ui {
namespace {

constexpr std::size_t k_large = k_pooled_rgba_min;  // 512 KiB: the smallest pooled size

std::vector<std::uint8_t> buffer_of(std::size_t bytes, std::uint8_t fill = 0) {
    std::vector<std::uint8_t> b(bytes, fill);
    return b;
}

// Each test starts from an empty slot, pool and counters under a generation of its own.
class FrameSlot : public ::testing::Test {
protected:
    void SetUp() override {
        generation = open_frame_generation();
        (void)take_frame_counters();
    }
    void TearDown() override {
        close_frame_generation(generation);
        reset_frame_slot();
    }
    std::uint64_t generation = 0;
};

TEST_F(FrameSlot, AnUntakenPictureIsSupersededAndItsBufferRecycled) {
    auto first = buffer_of(k_large, 1);
    const auto* first_bytes = first.data();
    EXPECT_EQ(publish_frame(std::move(first), 256, 512, generation), Published::Stored);
    EXPECT_EQ(publish_frame(buffer_of(k_large, 2), 256, 512, generation), Published::Superseded);
    EXPECT_EQ(pooled_rgba_buffers(), 1u);

    auto frame = take_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 256u);
    EXPECT_EQ(frame->height, 512u);
    EXPECT_EQ((*frame->rgba)[0], 2);
    EXPECT_FALSE(take_frame());  // the second call for one picture finds nothing

    // The converter's next picture of that size reuses the first one's buffer.
    auto reused = take_rgba_buffer(k_large);
    EXPECT_EQ(reused.data(), first_bytes);
    EXPECT_EQ(pooled_rgba_buffers(), 0u);

    const FrameCounters c = take_frame_counters();
    EXPECT_EQ(c.presented, 1u);
    EXPECT_EQ(c.superseded, 1u);
    EXPECT_EQ(c.present_lag.count, 1u);
    EXPECT_EQ(take_frame_counters(), FrameCounters{});  // taking zeroes them
}

TEST_F(FrameSlot, PoolsOnlyLargeBuffersAndAtMostThree) {
    struct Case {
        const char* what;
        std::size_t capacity;
        std::size_t already_pooled;
        std::size_t pooled_after;
    };
    const Case cases[] = {
        {"exactly 512 KiB", k_large, 0, 1},
        {"one byte under", k_large - 1, 0, 0},
        {"a fourth large one", 2'000'000, 3, 3},
        {"a third large one", 2'000'000, 2, 3},
    };
    for (const auto& c : cases) {
        reset_frame_slot();
        for (std::size_t i = 0; i < c.already_pooled; ++i) {
            publish_frame(buffer_of(k_large), 1, 1, generation);
            auto f = take_frame();
            ASSERT_TRUE(f) << c.what;
            release_frame(std::move(f->rgba));
        }
        ASSERT_EQ(pooled_rgba_buffers(), c.already_pooled) << c.what;
        auto b = buffer_of(c.capacity);
        ASSERT_EQ(b.capacity(), c.capacity) << c.what;
        publish_frame(std::move(b), 1, 1, generation);
        auto f = take_frame();
        ASSERT_TRUE(f) << c.what;
        release_frame(std::move(f->rgba));
        EXPECT_EQ(pooled_rgba_buffers(), c.pooled_after) << c.what;
    }
}

TEST_F(FrameSlot, AHandleStillHeldKeepsItsBufferOutOfThePool) {
    publish_frame(buffer_of(k_large), 1, 1, generation);
    auto f = take_frame();
    ASSERT_TRUE(f);
    FrameHandle shown = f->rgba;  // the display window still paints it
    release_frame(std::move(f->rgba));
    EXPECT_EQ(pooled_rgba_buffers(), 0u);
    EXPECT_EQ(shown->size(), k_large);
    release_frame(std::move(shown));
    EXPECT_EQ(pooled_rgba_buffers(), 1u);
}

TEST_F(FrameSlot, ConverterBuffersComeFromThePoolOnlyWhenLarge) {
    // A pooled buffer that fits both sizes below.
    publish_frame(buffer_of(2'000'000), 1, 1, generation);
    auto f = take_frame();
    ASSERT_TRUE(f);
    const auto* pooled = f->rgba->data();
    release_frame(std::move(f->rgba));
    ASSERT_EQ(pooled_rgba_buffers(), 1u);

    auto small = take_rgba_buffer(300 * 400 * 4);  // 480,000 bytes: never from the pool
    EXPECT_EQ(small.size(), 480'000u);
    EXPECT_NE(small.data(), pooled);
    EXPECT_EQ(pooled_rgba_buffers(), 1u);

    auto large = take_rgba_buffer(1000 * 500 * 4);  // 2,000,000 bytes
    EXPECT_EQ(large.size(), 2'000'000u);
    EXPECT_EQ(large.data(), pooled);
    EXPECT_EQ(pooled_rgba_buffers(), 0u);

    auto none_fits = take_rgba_buffer(3'000'000);  // an empty pool gives a new one
    EXPECT_EQ(none_fits.size(), 3'000'000u);
}

TEST_F(FrameSlot, RenderLagIsCountedOncePerTakenPicture) {
    note_frame_rendered();  // nothing was taken
    EXPECT_EQ(take_frame_counters().render_lag.count, 0u);

    publish_frame(buffer_of(4), 1, 1, generation);
    ASSERT_TRUE(take_frame());
    note_frame_rendered();
    note_frame_rendered();  // the stamp was used up
    const FrameCounters c = take_frame_counters();
    EXPECT_EQ(c.render_lag.count, 1u);
    EXPECT_EQ(c.presented, 1u);
}

TEST_F(FrameSlot, ResetDropsTheUntakenPictureWithoutCountingItSuperseded) {
    publish_frame(buffer_of(k_large), 1, 1, generation);
    reset_frame_slot();
    EXPECT_FALSE(take_frame());
    EXPECT_EQ(pooled_rgba_buffers(), 0u);
    EXPECT_EQ(take_frame_counters(), FrameCounters{});
    // The generation stays: the same pipeline's next picture is shown.
    EXPECT_EQ(publish_frame(buffer_of(4), 1, 1, generation), Published::Stored);
    EXPECT_TRUE(take_frame());
}

TEST_F(FrameSlot, APictureOfAReleasedPipelineIsFreedNotShownOrPooled) {
    publish_frame(buffer_of(k_large), 1, 1, generation);
    auto shown = take_frame();
    ASSERT_TRUE(shown);
    publish_frame(buffer_of(k_large), 1, 1, generation);  // untaken when the pipeline goes
    close_frame_generation(generation);
    EXPECT_FALSE(take_frame());

    // Its conversion thread was late: the picture is freed.
    EXPECT_EQ(publish_frame(buffer_of(k_large), 1, 1, generation), Published::Stale);
    EXPECT_FALSE(take_frame());
    release_frame(std::move(shown->rgba));  // the window lets go of the old picture
    EXPECT_EQ(pooled_rgba_buffers(), 0u);

    // A newer pipeline's slot is not emptied by the older one's release.
    const auto newer = open_frame_generation();
    EXPECT_EQ(publish_frame(buffer_of(4), 1, 1, newer), Published::Stored);
    EXPECT_EQ(publish_frame(buffer_of(4), 1, 1, generation), Published::Stale);
    close_frame_generation(generation);
    auto f = take_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rgba->size(), 4u);
    generation = newer;
}

// The conversion thread publishes while the UI thread takes and lets go, and the
// pipeline is released in between; nothing of it is shown or pooled afterwards.
TEST_F(FrameSlot, PublishingRacesTakingAndTheRelease) {
    std::atomic<bool> released{false};
    std::atomic<bool> fresh_after_release{false};
    std::thread converter([&, gen = generation] {
        for (int i = 0; i < 400; ++i) {
            const bool was_released = released.load();
            auto b = take_rgba_buffer(k_large);
            if (publish_frame(std::move(b), 1, 1, gen) != Published::Stale && was_released) fresh_after_release = true;
        }
    });
    for (int i = 0; i < 400; ++i) {
        if (i == 200) {
            close_frame_generation(generation);
            released = true;
        }
        if (auto f = take_frame()) {
            note_frame_rendered();
            release_frame(std::move(f->rgba));
        }
    }
    converter.join();
    EXPECT_FALSE(fresh_after_release.load());
    EXPECT_FALSE(take_frame());
    EXPECT_EQ(pooled_rgba_buffers(), 0u);
}

}  // namespace
}  // namespace tandemdesk::app::ui
