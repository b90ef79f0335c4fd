// The FM tuner preset editor: the player's 20 tuner presets (a name and a frequency each) and the
// band region that fixes the allowed frequencies. The presets are read from the connected
// player's "System\Tuner.dat", written back to it, and exported to or imported from preset files
// of the same 525-byte layout on the computer.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTableWidget>
#include <QTimer>
#include <optional>
#include <string>

#include "numeric_edit.h"
#include "win/base.h"

class IDeviceLink;
struct OPTION_INFO;
class CTunerPresetDlg;
class CTunerPresetList;
class QComboBox;
class QLabel;
class QPushButton;

constexpr int kTunerPresetCount = 20;
constexpr int kTunerNameUnits = 10;
constexpr int kTunerFileSize = 525;

#pragma pack(push, 1)
struct TUNER_FILE_HEADER {
    BYTE bVersion;   // 1
    BYTE bReserved;  // 0
    BYTE bRegion;    // 0 to 3
    BYTE bCount;     // the set presets
    BYTE bFlag;      // 1
};
struct TUNER_PRESET_RECORD {
    BYTE bIndex;
    BYTE name[2 * kTunerNameUnits];  // UTF-16LE, zero-filled, no terminator when full
    char freq[5];                    // five ASCII digits in units of 10 kHz ("09850")
};
#pragma pack(pop)
static_assert(sizeof(TUNER_FILE_HEADER) == 5);
static_assert(sizeof(TUNER_PRESET_RECORD) == 26);
static_assert(sizeof(TUNER_FILE_HEADER) + kTunerPresetCount * sizeof(TUNER_PRESET_RECORD) ==
              kTunerFileSize);

// What an in-place editor reports when it loses the focus: its cell and its text, or no text
// after Escape.
struct TunerEditEnd {
    int row = -1;
    int column = -1;
    std::optional<QString> text;
};

// The frequency editor: a numeric edit with the full stop as decimal symbol, no grouping and the
// region's decimal places.
class CTunerFreqEdit : public CXrNumericEdit {
  public:
    CTunerFreqEdit(CTunerPresetList& list, int row, int column, const QString& text);
    // Places the editor over `rect` of the list's viewport, with the text selected and the focus.
    void Create(const QRect& rect, int decimalPlaces);

    int m_nRow, m_nColumn;
    int m_bCancelled = 0;
    QString m_strInitText;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    CTunerPresetList& m_list;
    bool m_bEnded = false;
};

// The name editor: a plain edit of at most 20 characters (longer than 10 is refused on storing).
class CTunerNameEdit : public QLineEdit {
  public:
    CTunerNameEdit(CTunerPresetList& list, int row, int column, const QString& text);
    void Create(const QRect& rect);

    int m_nRow, m_nColumn;
    int m_bCancelled = 0;
    QString m_strInitText;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    CTunerPresetList& m_list;
    bool m_bEnded = false;
};

// The 20 presets: channel label, name and frequency; rows 16 pixels high.
class CTunerPresetList : public QTableWidget {
  public:
    CTunerPresetList(CTunerPresetDlg& dlg, QWidget* parent);

    // Deletes every row and inserts CH01 to CH20 with empty names and frequencies.
    void ResetRows();
    QString CellText(int row, int column) const;
    void SetCellText(int row, int column, const QString& text);

    // Open an editor over the cell; null when the cell cannot be edited.
    QWidget* EditName(int row, int column, const QString& text);
    QWidget* EditFrequency(int row, int column, const QString& text);
    // A click on a cell (column 0 and rows without the focus open nothing).
    void OnClick(int row, int column);
    // Validates and stores the edited cell.
    void OnEndLabelEdit(const TunerEditEnd& end);
    // An editor lost the focus: the notification goes to the dialog, which reflects it here.
    void SendEndEdit(const TunerEditEnd& end);
    // The open editor, null for none.
    QWidget* Editor() const { return m_pEditor; }
    // The rectangle (viewport coordinates) an editor of the cell takes; false when none fits.
    bool EditorRect(int row, int column, QRect& rect);

    int m_bEditing = 0;
    int m_nEditRow = -1;
    int m_nEditColumn = -1;
    // Timer 100: a repaint 50 ms after the wheel.
    QTimer m_wheelTimer;

  protected:
    void wheelEvent(QWheelEvent* event) override;
    // Tab between the editors, before the editor or the dialog sees it.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void takeFocus();
    CTunerPresetDlg& m_dlg;
    QPointer<QWidget> m_pEditor;
};

class CTunerPresetDlg : public QDialog {
  public:
    // The link answers whether a player is connected; the region is the options' tuner location.
    CTunerPresetDlg(IDeviceLink& link, OPTION_INFO& options, QWidget* parent = nullptr);
    ~CTunerPresetDlg() override;

    // Builds the controls and loads the player's presets; DoModal and the first show call it.
    void OnInitDialog();
    int DoModal();

    void ApplyRegion(int region);
    int CountPresets() const;
    void UpdatePresetCount();
    // 1 when the file was opened and read (written), 0 when it cannot be opened (written).
    int ReadPresetFile(const std::u16string& path);
    int WritePresetFile(const std::u16string& path);
    void GetPresetName(int row, BYTE (&field)[2 * kTunerNameUnits]) const;
    void GetPresetFreqDigits(int row, char (&field)[5]) const;
    // The file's 525 bytes from the list and the region.
    std::string BuildPresetFile() const;

    void OnImport();
    void OnExport();
    void OnSaveToPlayer();
    void OnSelChangeRegion();
    void OnCancel();
    // The end-of-edit notification of the list's editors, reflected to the list.
    void OnListNotify(const TunerEditEnd& end);

    // The region's limits and texts (the region must be 0 to 3).
    static double LowestMHz(int region);
    static double HighestMHz(int region);
    static int DecimalPlaces(int region);
    // "87.5MHz ~ 108.0MHz" ("%.2f" in region 2).
    static std::u16string RangeText(int region);
    // Whether a frequency in hundredths of MHz lies in the region's range and on its step.
    static bool FrequencyAllowed(int region, long long hundredths);
    // A frequency as the region's cell text after reading a file.
    static QString CellFrequency(int region, int hundredths);
    // The five digits of a frequency text: whole MHz in three digits, then two of hundredths.
    static void FrequencyDigits(const QString& text, char (&field)[5]);

    int m_nRegion = -1;
    QString m_strPresetCount, m_strRange;

    CTunerPresetList* List() const { return m_pList; }
    QComboBox* RegionCombo() const { return m_pRegion; }
    QLabel* CountStatic() const { return m_pCount; }
    QLabel* RangeStatic() const { return m_pRange; }
    QPushButton* Button(int id) const;

    // Cancel and closing: OnCancel.
    void reject() override;
    void setVisible(bool visible) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // Pushes the members to the controls.
    void updateControls();
    // Places the dialog wholly on the usable area of its screen; on a screen too short for
    // every row the list shows fewer and scrolls, so that the buttons stay reachable.
    void fitToScreen();
    // The player's preset file, "<root>System\Tuner.dat".
    std::u16string playerFile() const;
    // A file dialog started in the program's "Tuner" folder: the chosen file in the Windows
    // form, nothing when cancelled.
    std::optional<std::u16string> chooseFile(bool save);

    IDeviceLink& m_link;
    OPTION_INFO& m_options;
    bool m_bInitialised = false;
    CTunerPresetList* m_pList = nullptr;
    QComboBox* m_pRegion = nullptr;
    QLabel* m_pCount = nullptr;
    QLabel* m_pRange = nullptr;
    QPushButton *m_pImport = nullptr, *m_pExport = nullptr, *m_pSave = nullptr, *m_pClose = nullptr;
};

// The library window's tuner command: the editor run modally over `parent`.
void RunTunerPresetDialog(IDeviceLink& link, OPTION_INFO& options, QWidget* parent);
