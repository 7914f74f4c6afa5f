#pragma once

// What the service jobs and the diagnostics own: the setup rows, the crash notice, the
// notices feed, the diagnostics request waiting for its peers, and whether a self-update
// runs. Written only by the files of app/service.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/messages/core_event.hpp"
#include "app/messages/ui_event.hpp"
#include "app/state/time.hpp"
#include "app/messages/core_command.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"
#include "core/uuid.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

struct CrashNoticeRecord {
    std::string summary;
    std::string path;
};

struct PendingDiag {
    std::uint64_t id = 0;  // the request id the peers answer with
    rt::Sender<std::string> reply;
    std::string report;
    std::set<core::DeviceId> waiting;
    TimePoint deadline{};
};

struct ServiceState {
    using Packets = core::TypeList<core::DiagRequest, core::DiagReply>;
    using Commands = core::TypeList<cmd::OpenUrl, cmd::CheckUpdates, cmd::DiagReport, cmd::SelfUpdate, cmd::DismissNotice,
                                    cmd::SendCrashReport, cmd::DismissCrashNotice, cmd::SetupAction>;
    using Events = core::TypeList<UpdateCheckResult, CrashReportResult, StartupUpdateCheck, NoticesFetched,
                                  SelfUpdateStatus, SelfUpdateResult, SetupCopyResult>;

    std::vector<ui::SetupRow> setup_items;
    std::optional<CrashNoticeRecord> crash_notice;
    bool crash_report_sending = false;
    std::vector<FeedNotice> notices;  // the first is the one on screen
    std::uint64_t diag_requests = 0;  // the last DiagRequest id used
    std::optional<PendingDiag> pending_diag;
    std::optional<TimePoint> last_diag_answer;
    // Set while a self-update job runs; the job clears it when it ends.
    std::shared_ptr<std::atomic<bool>> self_update_running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tandemdesk::app
