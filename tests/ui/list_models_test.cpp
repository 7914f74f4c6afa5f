/*
 * Checks that list models turn a complete new set of rows into the smallest fitting signals, so a
 * view keeps its place instead of being reset. Tests fill a model through set_rows, attach a
 * listener, call set_rows again and compare both the final rows and what was signalled. The
 * listener must be attached between the two calls, or the first fill would be counted as well.
 * Other tests read rows back by role name, as QML does, including 64-bit ids that have to arrive
 * as text.
 */
#include "list_models.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandemdesk::ui {
namespace {

using app::ui::DeviceRowData;
using app::ui::SetupRowData;
using app::ui::TransferRowData;

// Follows a model only through its signals, the way a view does, and keeps the ids it saw.
// A view that copies what it got at each signal has the model's rows exactly when the model
// signalled every change correctly.
class ModelMirror {
public:
    // Copies the rows the model has now and follows signals from then on. It keeps a reference, so
    // the model must outlive it; the tests declare the model first.
    explicit ModelMirror(QAbstractItemModel& model) : model_(model) {
        // Looks the role number up by name, so a mirrored model needs an "id" role. The setup rows
        // have none and are tested without a mirror.
        const int id_role = model.roleNames().key("id");
        const auto id_at = [this, id_role](int row) { return model_.index(row, 0).data(id_role).toString(); };
        for (int row = 0; row < model.rowCount(); ++row) ids.push_back(id_at(row));
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &context_,
                         [this, id_at](const QModelIndex&, int first, int last) {
                             // The ids are read from the model while the signal runs, so a model
                             // that signals before its rows are in place would leave wrong ids
                             // here.
                             for (int row = first; row <= last; ++row) ids.insert(ids.begin() + row, id_at(row));
                             log.push_back("insert " + std::to_string(first) + "-" + std::to_string(last));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &context_,
                         [this](const QModelIndex&, int first, int last) {
                             // Qt's last row is inclusive and an erase range is not, hence the
                             // extra one.
                             ids.erase(ids.begin() + first, ids.begin() + last + 1);
                             log.push_back("remove " + std::to_string(first) + "-" + std::to_string(last));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, &context_,
                         [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                             const std::vector<QString> moved(ids.begin() + first, ids.begin() + last + 1);
                             ids.erase(ids.begin() + first, ids.begin() + last + 1);
                             // Qt gives the target as a position before the move. When rows move
                             // down, erasing them first shifts the target up by their number:
                             // moving row 0 of "abc" to 3 leaves "bc" and inserts at 3 - 1 = 2,
                             // giving "bca". When rows move up, the target stays as it is.
                             const int at = to > first ? to - (last - first + 1) : to;
                             ids.insert(ids.begin() + at, moved.begin(), moved.end());
                             log.push_back("move " + std::to_string(first) + "->" + std::to_string(to));
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &context_,
                         [this, id_at](const QModelIndex& top, const QModelIndex& bottom, const QList<int>& roles) {
                             // The id is read again too, so a model that reports a changed row
                             // where it should have moved or inserted one is still mirrored, and
                             // the log shows the difference.
                             for (int row = top.row(); row <= bottom.row(); ++row) ids[static_cast<std::size_t>(row)] = id_at(row);
                             std::string names;
                             for (int role : roles) names += " " + model_.roleNames().value(role).toStdString();
                             log.push_back("change " + std::to_string(top.row()) + "-" + std::to_string(bottom.row()) +
                                           names);
                         });
        // Resets and layout changes are logged without copying the rows again, so a model that
        // falls back on either fails the comparison of logs.
        QObject::connect(&model, &QAbstractItemModel::modelReset, &context_, [this] { log.push_back("reset"); });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, &context_, [this] { log.push_back("layout"); });
    }

    std::vector<QString> ids;
    std::vector<std::string> log;

private:
    QAbstractItemModel& model_;
    // Receiver of all the connections: when the mirror is destroyed, this object goes with it and
    // the lambdas holding its address are disconnected.
    QObject context_;
};

DeviceRowData device(const std::string& id, const std::string& state = "connected") {
    return {.name = "Computer " + id, .id = id, .os = "Linux", .state = state};
}

// One row per letter. The same letter gives an equal row each time, so reordering letters changes
// positions and no field.
std::vector<DeviceRowData> devices(const std::string& ids) {
    std::vector<DeviceRowData> rows;
    for (char id : ids) rows.push_back(device(std::string(1, id)));
    return rows;
}

std::vector<QString> ids_of(const std::string& ids) {
    std::vector<QString> out;
    for (char id : ids) out.push_back(QString(QChar::fromLatin1(id)));
    return out;
}

TEST(ListModels, RolesAreTheRowFieldsAndReadBackTheirValues) {
    DeviceRowModel model;
    model.set_rows({{.name = "Studio",
                     .id = "0b7c5e7e-1111-4222-8333-444455556666",
                     .os = "macOS",
                     .state = "connected",
                     .side = "left",
                     .pointer_accel = 1.5F,
                     .pointer_gain = 2.0F,
                     .scroll_speed = 0.5F,
                     .scroll_natural = true,
                     .translate_modifiers = false,
                     .placed = true,
                     .extending = false,
                     .trusted = true}});
    const QVariantMap row = model.get(0);
    EXPECT_EQ(row, (QVariantMap{{QStringLiteral("name"), QStringLiteral("Studio")},
                                {QStringLiteral("id"), QStringLiteral("0b7c5e7e-1111-4222-8333-444455556666")},
                                {QStringLiteral("os"), QStringLiteral("macOS")},
                                {QStringLiteral("state"), QStringLiteral("connected")},
                                {QStringLiteral("side"), QStringLiteral("left")},
                                {QStringLiteral("pointer_accel"), 1.5},
                                {QStringLiteral("pointer_gain"), 2.0},
                                {QStringLiteral("scroll_speed"), 0.5},
                                {QStringLiteral("scroll_natural"), true},
                                {QStringLiteral("translate_modifiers"), false},
                                {QStringLiteral("placed"), true},
                                {QStringLiteral("extending"), false},
                                {QStringLiteral("trusted"), true}}));
    // A row past the end or below zero gives an empty map.
    EXPECT_TRUE(model.get(1).isEmpty());
    EXPECT_TRUE(model.get(-1).isEmpty());
    // Roles that are not row fields, such as Qt's display role, give an invalid value.
    EXPECT_FALSE(model.data(model.index(0), Qt::DisplayRole).isValid());

    SetupRowModel setup;
    QList<QByteArray> names = setup.roleNames().values();
    // roleNames is a hash with no fixed order, so the names are sorted before comparing.
    std::ranges::sort(names);
    EXPECT_EQ(names, (QList<QByteArray>{"action_label", "commands", "detail", "key", "state", "title"}));
    TransferRowModel transfers;
    transfers.set_rows({{.label = "photo.jpg", .state = "active", .device_id = "p", .transfer_id = 1ULL << 40,
                         .progress = 0.5F}});
    // 2^40 is 1099511627776; the id is compared as text because that is the form QML receives.
    EXPECT_EQ(transfers.get(0).value(QStringLiteral("transfer_id")).toString(), QStringLiteral("1099511627776"));
    EXPECT_EQ(transfers.get(0).value(QStringLiteral("state")).toString(), QStringLiteral("active"));
}

TEST(ListModels, EqualRowsEmitNothing) {
    DeviceRowModel model;
    model.set_rows(devices("abc"));
    ModelMirror mirror(model);
    int counts = 0;
    QObject context;
    QObject::connect(&model, &RowModelBase::count_changed, &context, [&] { ++counts; });
    // These rows are built anew, so equality is decided by their values.
    model.set_rows(devices("abc"));
    EXPECT_TRUE(mirror.log.empty());
    EXPECT_EQ(counts, 0);
}

TEST(ListModels, AChangedRowEmitsOnlyItsChangedRoles) {
    DeviceRowModel model;
    model.set_rows(devices("abc"));
    ModelMirror mirror(model);
    auto rows = devices("abc");
    rows[1].state = "offline";
    rows[1].trusted = true;
    model.set_rows(rows);
    // Two changed fields of one row arrive in a single signal that names both roles, and rows 0
    // and 2 are not mentioned.
    EXPECT_EQ(mirror.log, (std::vector<std::string>{"change 1-1 state trusted"}));
    EXPECT_EQ(model.rows(), rows);
}

struct Update {
    const char* name;
    std::string before;
    std::string after;
    // The order counts as well: a view applies signals one after another, and each row number
    // refers to the list as the previous signals left it.
    std::vector<std::string> log;
};

// Rows are keyed by id; each letter is one row.
const std::vector<Update> k_updates{
    {"first rows", "", "abc", {"insert 0-0", "insert 1-1", "insert 2-2"}},
    {"appended at the end", "ab", "abc", {"insert 2-2"}},
    {"inserted in the middle", "ac", "abc", {"insert 1-1"}},
    {"removed from the middle", "abc", "ac", {"remove 1-1"}},
    {"a run removed at once", "abcde", "ae", {"remove 1-3"}},
    {"removed at both ends", "abcd", "bc", {"remove 3-3", "remove 0-0"}},
    {"all removed", "abc", "", {"remove 0-2"}},
    {"moved up", "abc", "cab", {"move 2->0"}},
    {"moved down", "abc", "bca", {"move 1->0", "move 2->1"}},
    {"swapped", "ab", "ba", {"move 1->0"}},
    {"replaced by others", "ab", "xy", {"remove 0-1", "insert 0-0", "insert 1-1"}},
    {"mixed", "abcd", "dxa", {"remove 1-2", "move 1->0", "insert 1-1"}},
};

// The logs show removals first, from the back, so that the numbers of earlier rows stay valid;
// neighbouring rows go in one signal. Then the new order is built from the front by moving rows up
// or inserting them singly. For "abcd" to "dxa": removing 1-2 leaves "ad", moving 1 to 0 gives
// "da", and inserting at 1 gives "dxa".
TEST(ListModels, RowsFollowTheNewOrderWithoutResettingTheView) {
    for (const auto& update : k_updates) {
        SCOPED_TRACE(update.name);
        DeviceRowModel model;
        model.set_rows(devices(update.before));
        ModelMirror mirror(model);
        model.set_rows(devices(update.after));
        EXPECT_EQ(model.rows(), devices(update.after));
        // The model can hold the right rows and still have signalled wrongly; the mirror's ids
        // catch that.
        EXPECT_EQ(mirror.ids, ids_of(update.after));
        EXPECT_EQ(mirror.log, update.log);
        EXPECT_EQ(model.count(), static_cast<int>(update.after.size()));
    }
}

TEST(ListModels, AMovedRowThatAlsoChangedIsMovedThenUpdated) {
    DeviceRowModel model;
    model.set_rows(devices("ab"));
    ModelMirror mirror(model);
    auto rows = devices("ba");
    rows[0].state = "offline";
    model.set_rows(rows);
    // The change is reported at row 0, where the row is after the move. Reported before the move,
    // it would have had to name row 1.
    EXPECT_EQ(mirror.log, (std::vector<std::string>{"move 1->0", "change 0-0 state"}));
    EXPECT_EQ(model.rows(), rows);
}

TEST(ListModels, DuplicateKeysStillEndWithTheNewRows) {
    // The core never sends two rows with one id; if it did, the view must still match.
    DeviceRowModel model;
    model.set_rows(devices("aab"));
    ModelMirror mirror(model);
    model.set_rows(devices("ba"));
    EXPECT_EQ(model.rows(), devices("ba"));
    // Only the end state is compared here, so how duplicate keys are matched up along the way is
    // left open.
    EXPECT_EQ(mirror.ids, ids_of("ba"));
}

TEST(ListModels, TransfersAreKeyedByPeerAndNumber) {
    TransferRowModel model;
    const TransferRowData first{.label = "a", .state = "active", .device_id = "p1", .transfer_id = 1};
    const TransferRowData same_number_other_peer{.label = "b", .state = "active", .device_id = "p2", .transfer_id = 1};
    model.set_rows({first});
    int inserted = 0;
    int changed = 0;
    QObject context;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &context, [&] { ++inserted; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &context, [&] { ++changed; });
    // Both transfers have number 1 and differ in device. One insert and no change show that the
    // second was not taken for an update of the first.
    model.set_rows({first, same_number_other_peer});
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(model.rows(), (std::vector<TransferRowData>{first, same_number_other_peer}));
}

TEST(ListModels, TransferIdsReachQmlWholeAsDecimalText) {
    // 3 and 2^32 + 3 share their low 32 bits; past 2^53 a double would round.
    TransferRowModel model;
    // If the ids were cut to 32 bits, the first two rows would both read 3. UINT64_MAX would come
    // back from a double as 18446744073709551616, one too many.
    const std::uint64_t low = 3;
    const std::uint64_t high = (std::uint64_t{1} << 32) + 3;
    model.set_rows({TransferRowData{.state = "active", .device_id = "p", .transfer_id = low},
                    TransferRowData{.error = "cancelled", .state = "failed", .device_id = "p", .transfer_id = high},
                    TransferRowData{.state = "done", .device_id = "p", .transfer_id = UINT64_MAX}});
    ASSERT_EQ(model.count(), 3);
    // Reads through get, the same map QML would see, and not through the typed rows.
    const auto field = [&](int row, const char* name) {
        return model.get(row).value(QString::fromUtf8(name)).toString().toStdString();
    };
    EXPECT_EQ(field(0, "transfer_id"), "3");
    EXPECT_EQ(field(1, "transfer_id"), "4294967299");
    EXPECT_EQ(field(2, "transfer_id"), "18446744073709551615");
    EXPECT_EQ(field(1, "state"), "failed");
    EXPECT_EQ(field(1, "error"), "cancelled");
    EXPECT_EQ(field(1, "device_id"), "p");
    QStringList names = model.get(1).keys();
    names.sort();
    EXPECT_EQ(names.join(QLatin1Char(',')).toStdString(), "device_id,error,label,progress,state,transfer_id");
}

TEST(ListModels, CountNotifiesWhenTheNumberOfRowsChanges) {
    SetupRowModel model;
    int counts = 0;
    QObject context;
    QObject::connect(&model, &RowModelBase::count_changed, &context, [&] { ++counts; });
    model.set_rows({SetupRowData{.key = "a"}, SetupRowData{.key = "b"}});
    // Two rows arrive, yet the count is announced once for the whole update.
    EXPECT_EQ(counts, 1);
    model.set_rows({SetupRowData{.key = "b"}, SetupRowData{.key = "a"}});
    // The same two keys in another order leave the number of rows at 2, so nothing is announced.
    EXPECT_EQ(counts, 1);
    model.set_rows({});
    EXPECT_EQ(counts, 2);
    EXPECT_EQ(model.count(), 0);
}

}  // namespace
}  // namespace tandemdesk::ui
