// The main window's row models: roles per row type, and keyed updates that keep delegates.
#include "list_models.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace tandemdesk::ui {
namespace {

using app::ui::ArrangeTileData;
using app::ui::DeviceRowData;
using app::ui::SetupRowData;
using app::ui::TransferRowData;

// One column of a row type: the role name QML sees and a plain function that boxes the value. The
// readers are lambdas without captures, so they convert to function pointers and the tables below
// can be constexpr.
template <typename Row>
struct Field {
    const char* name;
    QVariant (*read)(const Row&);
};

// The string is decoded as UTF-8 and goes out as a QString, which QML reads as its own string
// type.
QVariant text(const std::string& value) { return QString::fromStdString(value); }

// The role list of each row type, in the row's field order; roles are Qt::UserRole + index.
template <typename Row>
struct RowTraits;

// Here "os" stands at index 2, so its role is Qt::UserRole + 2. The position sets the number that
// data, roleNames and changed_roles all use, so reordering entries stays consistent between them.
template <>
struct RowTraits<DeviceRowData> {
    using R = DeviceRowData;
    // The array size has to match the entries: too many fail to compile, but too few leave null
    // readers at the end, which data would then call.
    static constexpr std::array<Field<R>, 13> fields{{
        {"name", [](const R& r) { return text(r.name); }},
        {"id", [](const R& r) { return text(r.id); }},
        {"os", [](const R& r) { return text(r.os); }},
        {"state", [](const R& r) { return text(r.state); }},
        {"side", [](const R& r) { return text(r.side); }},
        {"pointer_accel", [](const R& r) { return QVariant(double{r.pointer_accel}); }},
        {"pointer_gain", [](const R& r) { return QVariant(double{r.pointer_gain}); }},
        {"scroll_speed", [](const R& r) { return QVariant(double{r.scroll_speed}); }},
        {"scroll_natural", [](const R& r) { return QVariant(r.scroll_natural); }},
        {"translate_modifiers", [](const R& r) { return QVariant(r.translate_modifiers); }},
        {"placed", [](const R& r) { return QVariant(r.placed); }},
        {"extending", [](const R& r) { return QVariant(r.extending); }},
        {"trusted", [](const R& r) { return QVariant(r.trusted); }},
    }};
    // A row is the same row while its id is equal. A changed name therefore updates the row in
    // place instead of removing and inserting it.
    static const std::string& key(const R& r) { return r.id; }
};

template <>
struct RowTraits<ArrangeTileData> {
    using R = ArrangeTileData;
    static constexpr std::array<Field<R>, 11> fields{{
        {"id", [](const R& r) { return text(r.id); }},
        {"name", [](const R& r) { return text(r.name); }},
        {"os", [](const R& r) { return text(r.os); }},
        {"state", [](const R& r) { return text(r.state); }},
        {"x", [](const R& r) { return QVariant(double{r.x}); }},
        {"y", [](const R& r) { return QVariant(double{r.y}); }},
        {"w", [](const R& r) { return QVariant(double{r.w}); }},
        {"h", [](const R& r) { return QVariant(double{r.h}); }},
        {"extending", [](const R& r) { return QVariant(r.extending); }},
        {"this_computer", [](const R& r) { return QVariant(r.this_computer); }},
        {"reachable", [](const R& r) { return QVariant(r.reachable); }},
    }};
    static const std::string& key(const R& r) { return r.id; }
};

template <>
struct RowTraits<SetupRowData> {
    using R = SetupRowData;
    static constexpr std::array<Field<R>, 6> fields{{
        {"action_label", [](const R& r) { return text(r.action_label); }},
        {"commands", [](const R& r) { return text(r.commands); }},
        {"detail", [](const R& r) { return text(r.detail); }},
        {"key", [](const R& r) { return text(r.key); }},
        {"state", [](const R& r) { return text(r.state); }},
        {"title", [](const R& r) { return text(r.title); }},
    }};
    static const std::string& key(const R& r) { return r.key; }
};

// Needs both parts of its key: equal transfer ids under two device ids are two rows.
template <>
struct RowTraits<TransferRowData> {
    using R = TransferRowData;
    static constexpr std::array<Field<R>, 6> fields{{
        {"error", [](const R& r) { return text(r.error); }},
        {"label", [](const R& r) { return text(r.label); }},
        {"state", [](const R& r) { return text(r.state); }},
        {"device_id", [](const R& r) { return text(r.device_id); }},
        // Decimal text: a QML number would round ids past 2^53 and a 32-bit int would merge
        // ids 2^32 apart.
        {"transfer_id", [](const R& r) { return QVariant(QString::number(r.transfer_id)); }},
        {"progress", [](const R& r) { return QVariant(double{r.progress}); }},
    }};
    // The view points into the row's own device_id, so the key must not be used after that row is
    // moved from or changed.
    static std::pair<std::string_view, std::uint64_t> key(const R& r) { return {r.device_id, r.transfer_id}; }
};

// Compares the boxed values, so it reports exactly the roles a delegate could see change.
template <typename Row>
QList<int> changed_roles(const Row& before, const Row& after) {
    QList<int> roles;
    const auto& fields = RowTraits<Row>::fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].read(before) != fields[i].read(after)) roles.append(Qt::UserRole + static_cast<int>(i));
    }
    return roles;
}

}  // namespace

template <typename Row>
int RowListModel<Row>::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent counts none.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

template <typename Row>
QVariant RowListModel<Row>::data(const QModelIndex& index, int role) const {
    const auto& fields = RowTraits<Row>::fields;
    const int field = role - Qt::UserRole;
    // The negative test comes before the cast, which would turn -1 into a huge index.
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    // Standard roles such as Qt::DisplayRole lie below Qt::UserRole, give a negative field and get
    // an empty QVariant.
    if (field < 0 || static_cast<std::size_t>(field) >= fields.size()) return {};
    return fields[static_cast<std::size_t>(field)].read(rows_[static_cast<std::size_t>(index.row())]);
}

template <typename Row>
QHash<int, QByteArray> RowListModel<Row>::roleNames() const {
    QHash<int, QByteArray> names;
    const auto& fields = RowTraits<Row>::fields;
    for (std::size_t i = 0; i < fields.size(); ++i) names.insert(Qt::UserRole + static_cast<int>(i), fields[i].name);
    return names;
}

// Removes the half-open range [first, last), which must not be empty. Qt wants the last row
// inclusive, so (1, 3) is announced as rows 1 to 2.
template <typename Row>
void RowListModel<Row>::remove_range(std::size_t first, std::size_t last) {
    beginRemoveRows({}, static_cast<int>(first), static_cast<int>(last - 1));
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(first), rows_.begin() + static_cast<std::ptrdiff_t>(last));
    endRemoveRows();
}

// Turns the held rows into `rows` by the smallest signals a view can follow. From A B C to C A D:
// B is removed, C moves from 1 to 0, A stays, D is inserted at 2. Key searches are linear, so the
// cost grows with the product of both lengths.
template <typename Row>
void RowListModel<Row>::set_rows(std::vector<Row> rows) {
    using Traits = RowTraits<Row>;
    const std::size_t count_before = rows_.size();
    const auto in_new = [&](const Row& row) {
        return std::ranges::any_of(rows, [&](const Row& r) { return Traits::key(r) == Traits::key(row); });
    };

    // 1. Rows whose key is gone leave, one contiguous run at a time from the back.
    for (std::size_t end = rows_.size(); end > 0;) {
        if (in_new(rows_[end - 1])) {
            --end;
            continue;
        }
        // With A B C D becoming A D, `first` walks from 2 to 1 and B and C leave in one removal.
        // Going from the back keeps the indexes still to be visited valid.
        std::size_t first = end - 1;
        while (first > 0 && !in_new(rows_[first - 1])) --first;
        remove_range(first, end);
        end = first;
    }

    // 2. Walk the new order: keep, move up from further down, or insert.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows before i already match the new order, so searches start at i.
        const auto wanted = Traits::key(rows[i]);
        if (i < rows_.size() && Traits::key(rows_[i]) == wanted) {
            // Same row: fall through to the field comparison below.
        } else {
            const auto later = std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(i, rows_.size())),
                                            rows_.end(), [&](const Row& r) { return Traits::key(r) == wanted; });
            if (later == rows_.end()) {
                const int at = static_cast<int>(i);
                beginInsertRows({}, at, at);
                rows_.insert(rows_.begin() + at, std::move(rows[i]));
                endInsertRows();
                // The inserted row is already complete, and rows[i] has been moved from, so the
                // comparison below must be skipped.
                continue;
            }
            const int from = static_cast<int>(later - rows_.begin());
            const int to = static_cast<int>(i);
            // The row at i did not match, so `from` is greater than `to`. For an upward move Qt's
            // destination equals the final index.
            beginMoveRows({}, from, from, {}, to);
            // Shifts the rows between down by one and keeps their order: A B C with C moved to 0
            // becomes C A B.
            std::rotate(rows_.begin() + to, later, later + 1);
            endMoveRows();
        }
        if (rows_[i] == rows[i]) continue;
        // Must run before the move below empties rows[i]. An empty role list would tell views that
        // every role changed.
        const QList<int> roles = changed_roles(rows_[i], rows[i]);
        rows_[i] = std::move(rows[i]);
        const QModelIndex at = index(static_cast<int>(i));
        Q_EMIT dataChanged(at, at, roles);
    }

    // 3. Left over only when a key appeared twice in the old rows.
    if (rows_.size() > rows.size()) remove_range(rows.size(), rows_.size());

    // Replacing one row by another leaves the count equal and sends no count signal.
    if (rows_.size() != count_before) Q_EMIT count_changed();
}

// A snapshot keyed by role name, empty for a row out of range; later changes to the model do not
// reach it.
QVariantMap RowModelBase::get(int row) const {
    QVariantMap map;
    if (row < 0 || row >= rowCount()) return map;
    const QModelIndex at = index(row);
    const auto names = roleNames();
    for (auto it = names.cbegin(); it != names.cend(); ++it) map.insert(QString::fromUtf8(it.value()), data(at, it.key()));
    return map;
}

// The member bodies and traits live in this file only, so a new row type needs its own RowTraits
// and a line here to link elsewhere.
template class RowListModel<DeviceRowData>;
template class RowListModel<ArrangeTileData>;
template class RowListModel<SetupRowData>;
template class RowListModel<TransferRowData>;

}  // namespace tandemdesk::ui
