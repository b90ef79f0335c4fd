#include "media_library_edit_list.h"

#include <QItemSelectionModel>
#include <algorithm>

#include "skin_list.h"

namespace libraryedit {

std::vector<int> SelectedRows(const CSkinListCtrl& list) {
    std::vector<int> rows;
    // From the selection's ranges: selectedRows() tests every column of every row, which costs
    // far more than the move itself for a thousand scattered rows.
    if (const QItemSelectionModel* selection = list.selectionModel()) {
        for (const QItemSelectionRange& range : selection->selection())
            for (int row = range.top(); row <= range.bottom(); ++row)
                rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

RowMove MoveSelectedListRows(CSkinListCtrl& list, int target) {
    CSkinListModel& model = list.Model();
    const std::vector<int> selected = SelectedRows(list);
    const int count = model.rowCount();
    if (PlanRowMove(count, selected, target).insertAt < 0) {
        RowMove none;
        none.first = count - 1;
        return none;
    }
    // The rows leave the model and come back in their new order in one reset, each with its
    // own data: nothing is formatted again.
    std::vector<SkinListRow> rows;
    rows.reserve(count);
    for (int r = 0; r < count; ++r)
        rows.push_back(std::move(*model.Row(r)));
    const RowMove move = MoveRows(rows, selected, target);
    list.setUpdatesEnabled(false);
    model.BeginBulk();
    model.RemoveAllRows();
    model.Reserve(rows.size());
    for (SkinListRow& row : rows) {
        const int at = model.InsertRow(-1, row.key);
        *model.Row(at) = std::move(row);
    }
    model.EndBulk();
    if (QItemSelectionModel* selection = list.selectionModel()) {
        const int columns = std::max(1, model.columnCount());
        selection->select(QItemSelection(model.index(move.insertAt, 0),
                                         model.index(move.insertAt + move.count - 1, columns - 1)),
                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        selection->setCurrentIndex(model.index(move.insertAt, 0), QItemSelectionModel::NoUpdate);
    }
    list.setUpdatesEnabled(true);
    list.UpdateScrollBarsAndRedraw();
    return move;
}

int DropMarkRowAt(const CSkinListCtrl& list, QPoint point) {
    const QPoint inRows = list.viewport()->mapFrom(&list, point);
    const int count = list.GetItemCount();
    if (count == 0 || inRows.y() < 0) return -1;
    // By height alone: a point right of the last column still names its row.
    const int row = list.rowAt(inRows.y());
    if (row >= 0) return row;
    const QRect last = list.visualRect(list.model()->index(count - 1, 0));
    if (inRows.y() > last.bottom()) return count;
    return -1;
}

bool DropMarkPlace(const CSkinListCtrl& list, int row, int& y, int& width) {
    const int count = list.GetItemCount();
    if (row < 0 || row > count || count == 0) return false;
    const QAbstractItemModel& model = *list.model();
    const int shown = std::min(row, count - 1);
    const QRect first = list.visualRect(model.index(shown, 0));
    const QRect lastColumn =
        list.visualRect(model.index(shown, std::max(0, model.columnCount() - 1)));
    const QRect bounds = first.united(lastColumn);
    y = row < count ? bounds.top() : bounds.bottom() + 1;
    width = bounds.width();
    return true;
}

}  // namespace libraryedit
