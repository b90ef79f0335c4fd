// The library list's side of row editing: its selected rows, moving them as a block, and where a
// drop mark goes for a point of a row drag.
#pragma once

#include <QPoint>
#include <vector>

#include "media_library_edit_rules.h"

class CSkinListCtrl;

namespace libraryedit {

// The selected rows of the list in ascending order.
std::vector<int> SelectedRows(const CSkinListCtrl& list);

// Moves the selected rows above `target` (the row count: after the last row). Every row keeps
// its key, texts and check state; the moved rows end selected and the first of them current.
RowMove MoveSelectedListRows(CSkinListCtrl& list, int target);

// The drop-mark row for a point in the list's own coordinates (its header included): the row
// under the point, the row count below the last row, -1 elsewhere (the header, an empty list).
int DropMarkRowAt(const CSkinListCtrl& list, QPoint point);

// Where the mark of `row` lies in the rows area: the boundary's y (the row's top, or the last
// row's bottom for the row count) and the rows' width. False when there is no such row.
bool DropMarkPlace(const CSkinListCtrl& list, int row, int& y, int& width);

}  // namespace libraryedit
