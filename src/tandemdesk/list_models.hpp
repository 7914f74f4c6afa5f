#pragma once

// The main window's list models. Each holds plain rows of one type; QML reads a row's fields
// as roles named like the fields (`name`, `id`, `state`, …), plus `count` and `get(i)`.
//
//     model.set_rows(rows);   // rows that stayed equal emit nothing
//
// set_rows keeps each row by its key (a computer's or tile's id, a setup item's key, a
// transfer's peer and number): a row with the same key and the same fields is left alone; one
// with changed fields emits dataChanged for those roles only; keys that left are removed, new
// ones inserted at their position, and reordered keys moved, so QML delegates of untouched rows
// survive an update. UI thread only.

#include <string>
#include <vector>

#include <QtCore/QAbstractListModel>
#include <QtCore/QVariantMap>

#include "app/ui/rows.hpp"

namespace tandemdesk::ui {

class RowModelBase : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY count_changed)

public:
    using QAbstractListModel::QAbstractListModel;

    int count() const { return rowCount(); }
    // The row's fields by name; empty for an index out of range.
    Q_INVOKABLE QVariantMap get(int row) const;

Q_SIGNALS:
    void count_changed();
};

template <typename Row>
class RowListModel : public RowModelBase {
public:
    using RowModelBase::RowModelBase;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_rows(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return rows_; }

private:
    void remove_range(std::size_t first, std::size_t last);

    std::vector<Row> rows_;
};

class DeviceRowModel final : public RowListModel<app::ui::DeviceRowData> {
public:
    using RowListModel::RowListModel;
};

class ArrangeTileModel final : public RowListModel<app::ui::ArrangeTileData> {
public:
    using RowListModel::RowListModel;
};

class SetupRowModel final : public RowListModel<app::ui::SetupRowData> {
public:
    using RowListModel::RowListModel;
};

class TransferRowModel final : public RowListModel<app::ui::TransferRowData> {
public:
    using RowListModel::RowListModel;
};

}  // namespace tandemdesk::ui
