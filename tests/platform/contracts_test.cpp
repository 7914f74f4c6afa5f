// The platform contracts as their callers use them: the error kinds that steer recovery,
// the answers of a backend without native drops, and the contracts of the coming
// subsystems driven through their recording fakes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clip_folder.hpp"
#include "platform/drag_drop.hpp"
#include "platform/extend_host.hpp"
#include "platform/file_promise.hpp"
#include "platform/platform_error.hpp"
#include "platform/video_decoder.hpp"
#include "support/fakes/recording_clip_folder.hpp"
#include "support/fakes/recording_extend_host.hpp"
#include "support/fakes/recording_file_promise.hpp"
#include "support/fakes/recording_video_decoder.hpp"

namespace tandemdesk::platform {
namespace {

using Journal = std::vector<std::string>;

TEST(PlatformError, EachKindComesFromItsConstructorAndReadsAsItsText) {
    using Kind = PlatformError::Kind;
    const struct {
        PlatformError error;
        Kind kind;
        const char* text;
    } cases[] = {
        {PlatformError::permission_denied("/dev/uinput (see the setup guide)"), Kind::PermissionDenied,
         "permission denied: /dev/uinput (see the setup guide)"},
        {PlatformError::unsupported("clipboard"), Kind::Unsupported, "unsupported platform: clipboard"},
        {PlatformError::api("X11 connect: connection error"), Kind::Api,
         "platform api error: X11 connect: connection error"},
        {PlatformError::unavailable("the X11 clipboard is not built into this program"), Kind::Unavailable,
         "platform unavailable: the X11 clipboard is not built into this program"},
        {PlatformError::reinit("the capture stream ended"), Kind::Reinit,
         "platform pipeline lost: the capture stream ended"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind, c.kind) << c.text;
        EXPECT_EQ(c.error.text(), c.text);
    }
    // The kind is what a caller branches on: the same words under another kind differ.
    EXPECT_NE(PlatformError::unavailable("no render node"), PlatformError::api("no render node"));
    EXPECT_NE(PlatformError::reinit("no render node"), PlatformError::unavailable("no render node"));
}

TEST(FilePromise, AFailedFetchReadsAsThePromisesOwnReasonElseAsTheErrorsText) {
    const struct {
        PlatformError error;
        const char* text;
    } cases[] = {
        {PlatformError::api("the copying machine disconnected"), "the copying machine disconnected"},
        {PlatformError::api("cancelled"), "cancelled"},
        {PlatformError::unsupported("promised clipboard files on this platform"),
         "unsupported platform: promised clipboard files on this platform"},
        {PlatformError::unavailable("no clip folder"), "platform unavailable: no clip folder"},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch_failure_text(c.error), c.text);
}

// What the X11 backend is: local drags, and the native-drop answers it inherits.
class LocalDragsOnly final : public DragDrop {
public:
    std::optional<bool> left_button_held() const override { return false; }
    std::optional<std::vector<std::filesystem::path>> drag_files_at_crossing() override { return std::nullopt; }
    void cancel_local_drag() override {}
};

TEST(DragDrop, ABackendThatNeverSynthesisesADropRefusesOneAndLetsGoOfItsRecord) {
    LocalDragsOnly backend;
    DragDrop& dnd = backend;
    auto progress = std::make_shared<int>(0);
    std::weak_ptr<int> watch = progress;
    EXPECT_EQ(dnd.begin_native_drop({"/tmp/a"}, std::move(progress)).error(),
              PlatformError::unsupported("native drop synthesis on this platform"));
    EXPECT_TRUE(watch.expired()) << "the transfer's record is released at once";
    dnd.note_left_press();
    dnd.cancel_native_drop();
    EXPECT_EQ(dnd.native_drop_outcome(), std::nullopt);
    EXPECT_FALSE(dnd.native_drop_awaiting_press());
}

TEST(ClipFolder, HoldsThePublishedPromiseUntilTheTreeIsCleared) {
    Journal journal;
    testing::RecordingClipFolder recording(journal, "/run/user/1000/tandemdesk/clip");
    recording.paths = {"/run/user/1000/tandemdesk/clip/photos", "/run/user/1000/tandemdesk/clip/notes.txt"};
    ClipFolder& folder = recording;
    auto promise = std::make_shared<testing::RecordingFilePromise>();
    std::weak_ptr<FilePromise> watch = promise;

    const auto offered = folder.publish_clip_tree({{"photos/a.jpg", 2048}, {"notes.txt", 5}}, {"photos/empty"},
                                                  std::move(promise));
    EXPECT_EQ(offered, recording.paths);
    EXPECT_EQ(recording.files, (std::vector<PromisedFile>{{"photos/a.jpg", 2048}, {"notes.txt", 5}}));
    EXPECT_FALSE(watch.expired()) << "the folder keeps its share while the offer stands";
    folder.clear_clip_tree();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(journal, (Journal{"clip_folder.publish 2 files 1 dirs", "clip_folder.clear"}));
}

TEST(ExtendHost, EventsComeFromTheCaptureThreadAndReleasingARunningHostShutsItDown) {
    Journal journal;
    std::vector<HostEvent> events;
    auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
    {
        auto recording = std::make_unique<testing::RecordingExtendHost>(journal);
        auto* fake = recording.get();
        std::unique_ptr<ExtendHost> host = std::move(recording);
        host->replace_shared_cell(backlog);
        ExtendHostConfig config{1920, 1080, 60'000, 1'000, 8'000'000, 7, core::Edge::Right, false};
        ASSERT_TRUE(host->start(config, [&events](HostEvent e) { events.push_back(std::move(e)); }));
        EXPECT_EQ(fake->config, config);
        EXPECT_EQ(fake->wire_backlog, backlog);
        std::thread capture([fake] {
            fake->emit(host_event::Negotiated{7, 1920, 1080});
            fake->emit(host_event::EncodedFrame{{0, 0, 0, 1, 0x65}, true});
        });
        capture.join();
        host->request_keyframe();
        host->set_target_bitrate(6'000'000);
    }
    EXPECT_EQ(events, (std::vector<HostEvent>{host_event::Negotiated{7, 1920, 1080},
                                              host_event::EncodedFrame{{0, 0, 0, 1, 0x65}, true}}));
    EXPECT_EQ(journal, (Journal{"extend_host.replace_shared_cell", "extend_host.start 1920x1080",
                                "extend_host.keyframe", "extend_host.bitrate 6000000", "extend_host.shutdown"}));
}

TEST(VideoDecoder, TheCallerTellsARefusedUnitFromADeadDecoder) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> published;
    testing::RecordingVideoDecoder recording([&published](std::vector<std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
        EXPECT_EQ(rgba.size(), std::size_t{w} * h * 4);
        published.emplace_back(w, h);
    });
    recording.script = {std::unexpected(DecodeFailure::retry("decode queue overflow — need an IDR")),
                        std::unexpected(DecodeFailure::dead("the VAAPI decoder errored"))};
    VideoDecoder& decoder = recording;
    const std::vector<std::uint8_t> unit{0, 0, 0, 1, 0x41};

    const auto refused = decoder.decode(unit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DecodeFailure::Kind::Retry);  // ask the host for a keyframe
    const auto dead = decoder.decode(unit);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error(), (DecodeFailure{DecodeFailure::Kind::Dead, "the VAAPI decoder errored"}));
    EXPECT_EQ(recording.units, (std::vector<std::vector<std::uint8_t>>{unit, unit}));

    recording.publish(std::vector<std::uint8_t>(4 * 2 * 4), 4, 2);
    EXPECT_EQ(published, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 2}}));
}

}  // namespace
}  // namespace tandemdesk::platform
