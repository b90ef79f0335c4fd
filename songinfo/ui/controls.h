// SongLookup's own controls: the edit field of its dialogs, the list with a check box per row
// and its flat header, the picture object and the picture control.
#pragma once

#include <QHeaderView>
#include <QImage>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <string>

#include "common/edit_ex.h"
#include "win/base.h"

class QPainter;

namespace talmo::songinfo {

// The shared edit without its placeholder and focus handling; Enter, Escape and Delete go to
// the field itself, never to the dialog around it.
class CEditEx : public ::CEditEx {
  public:
    explicit CEditEx(QWidget* parent = nullptr);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The list's header: flat cells, a check box over column 0 that shows the all-checked flag.
class CCheckHeaderCtrl : public QHeaderView {
  public:
    explicit CCheckHeaderCtrl(QWidget* parent = nullptr);
    int m_bAllChecked = 0;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// A report list whose rows carry a check box in column 0 (state image 1 unchecked, 2 checked),
// an image from the list's image list and a number of the owner's (item data).
class CCheckListCtrl : public QTreeWidget {
  public:
    explicit CCheckListCtrl(QWidget* parent = nullptr);

    CCheckHeaderCtrl& header() const { return *m_header; }
    int m_bTipFromItem = 0;
    // The text of a row's tooltip by its item data (the match page's GetItemTipText).
    std::function<std::u16string(DWORD_PTR)> tipProvider;
    // Row images: 16-pixel cells; -1 shows none.
    void SetImageList(const QImage& strip);

    int InsertColumn(int column, const std::u16string& heading, int width);
    int GetItemCount() const { return topLevelItemCount(); }
    // Appends a row; answers its index.
    int InsertItem(const std::u16string& text, int image);
    void SetItemText(int row, int column, const std::u16string& text);
    std::u16string GetItemText(int row, int column) const;
    void SetItemData(int row, DWORD_PTR data);
    DWORD_PTR GetItemData(int row) const;
    void SetItemImage(int row, int image);
    int GetItemImage(int row) const;
    // 1 unchecked, 2 checked, 0 for a row that does not exist.
    int GetItemState(int row) const;
    void SetCheck(int row, bool checked);
    bool GetCheck(int row) const { return GetItemState(row) == 2; }
    void DeleteAllItems() { clear(); }
    // Sets the all-checked flag and repaints the header.
    void SetCheckAll(int on);
    // The flag from the rows: 0 for an empty list or any unchecked row.
    void UpdateCheckAll();
    int GetSelectionMark() const;
    // The tooltip text of the row under a point of the viewport; empty when it has none.
    std::u16string TipTextAt(const QPoint& viewportPoint) const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    void onHeaderClicked(int section);
    CCheckHeaderCtrl* m_header;
    std::vector<QPixmap> m_images;
};

// A picture read from a file or the language bundle ("IMAGE" resources). Damaged data leaves
// it empty; very large pictures are refused by the image reader's allocation limit.
class CPicture {
  public:
    // 1 once the data could be read (also when it is no picture), 0 otherwise.
    int Load(UINT resourceId);
    int Load(const std::u16string& path);
    int LoadData(const QByteArray& data);
    bool IsEmpty() const { return m_image.isNull(); }
    // Pixels (0, 0 when empty).
    QSize GetSize() const;
    // The whole picture stretched into the rectangle; all four 0: its own size at (0, 0).
    int Render(QPainter& painter, int left, int top, int right, int bottom) const;
    // The same rectangle rule, then shrunk to the picture's proportions, centred.
    int RenderFitted(QPainter& painter, int left, int top, int right, int bottom) const;
    // The rectangle RenderFitted draws into.
    QRect FittedRect(int left, int top, int right, int bottom) const;
    const QImage& image() const { return m_image; }
    void Clear() { m_image = QImage(); }

  private:
    QImage m_image;
};

// Shows a CPicture fitted into the box of its own size; a double click opens the viewer when
// the owner made it clickable.
class CPictureCtrl : public QWidget {
  public:
    explicit CPictureCtrl(UINT id = 0, bool loadOwnResource = false, QWidget* parent = nullptr);
    int m_bClickable = 0;
    CPicture m_picture;
    // The box the picture is drawn into (its size cut to the control).
    QRect PictureBox() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;

  private:
    UINT m_nId;
};

// Pictures of SongLookup itself: the check-box strip (3016), the row images (3023) and the
// window icon (128). Magenta is transparent.
QImage OwnBitmap(UINT id);
QIcon OwnIcon();
// The cells of a strip of 16-pixel images, magenta made transparent.
std::vector<QPixmap> CutStrip(const QImage& strip, int cell = 16);
// A cursor of the language bundle (#12), or none.
bool LoadBundleCursor(UINT id, QCursor& cursor);
// Bitmap `id` (#2) of the language bundle; null when missing.
QImage LoadBundleBitmap(UINT id);

}  // namespace talmo::songinfo
