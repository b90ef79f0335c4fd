// The player's skinned ten-band equaliser: band sliders, four buttons and the preset name, the
// preset files (".eqp") in the Presets folder beside the program, and the two small dialogs that
// delete a preset and save the current values as one.
#pragma once

#include <QDialog>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control_timers.h"
#include "skin_image_list.h"
#include "win/base.h"

class CAppState;
class CPlayerWnd;
class QLineEdit;
class QListWidget;

constexpr int EQ_BANDS = 10;
constexpr int EQ_ZONE_COUNT = 17;
constexpr int EQ_ZONE_FIRST_BAND = 5;
// Timers of the band glides: 5 for band 1 ... 14 for band 10.
constexpr int IDT_EQ_BAND_FIRST = 5;

// One preset file.
struct EqPreset {
    std::u16string name;
    std::u16string presetClass = u"Custom";  // as written; a missing class counts as "Custom"
    int type = 0;
    std::array<int, EQ_BANDS> values{};
    std::array<bool, EQ_BANDS> hasValue{};
};

// The preset class names by index (0 "Custom" ... 9 "Techno").
const std::array<const char16_t*, 10>& EqPresetClasses();
// Reads a preset file; false when it cannot be read.
bool ReadEqPreset(const std::u16string& path, EqPreset& preset);
// Writes a user's preset: name, class "Custom", type 0 and the ten values.
BOOL WriteEqPreset(const std::u16string& path, const std::u16string& name,
                   const std::array<int, EQ_BANDS>& values);
// The preset files of a folder in listing order.
std::vector<std::u16string> ListEqPresetFiles(const std::u16string& folder);
// The preset files of several folders (empty ones skipped) in their order; a file whose name an
// earlier folder already lists (compared without regard to case) takes that file's place.
std::vector<std::u16string> ListEqPresetFiles(const std::vector<std::u16string>& folders);

class CEqualizerWnd : public QWidget {
  public:
    // A child of the player (id 35001); the band glides run on the player's timers.
    CEqualizerWnd(CAppState& app, CPlayerWnd& player, CControlTimers& timers);

    // Loads the six pictures of the skin folder; always 1.
    BOOL LoadSkin(const std::u16string& folder);
    void SelectStoredPreset();
    void SelectGenrePreset(int presetClass);
    void LoadPreset(const std::u16string& path, int index);
    // The handler of UWM_EQ_SELECT_PRESET (sent to itself): as LoadPreset.
    LRESULT OnSelectPreset(const std::u16string& path, int index);
    void RefreshPresetList();
    int FindClassPresetIndex(int presetClass) const;

    int GetBand(int zone) const;
    void SetBand(int zone, int value, int glide);
    void SetBandFromPoint(int zone, int y);
    void MarkCustom();
    void Reset();
    // A band timer (5..14).
    void OnTimer(int id);

    void ShowPresetMenu();
    void OnPresetCommand(UINT id);
    void DeletePreset();
    void SavePreset();
    // The dialogs' work: the preset at `listIndex` of the list the dialogs show, and a name.
    void DeletePresetAt(int listIndex);
    void SavePresetAs(const std::u16string& name);
    bool IsProtectedPresetName(const std::u16string& name) const;
    // The tooltip of a point: its tool id (-1 for none) and text.
    int ToolTipAt(QPoint at, std::u16string& text) const;

    // State for the player and tests.
    const std::map<int, std::u16string>& PresetMap() const { return m_mapPresets; }
    const std::map<int, std::u16string>& ClassMap() const { return m_mapClasses; }
    int CurrentPresetIndex() const { return m_nCurrentPreset; }
    // The preset shown as in force: its name, marked when the song's genre chose it.
    std::u16string ShownPresetName() const;
    // The genre class whose preset the automatic choice put in force; -1 when the user's choice
    // (or the stored one) is in force.
    int AutomaticPresetClass() const { return m_nAutoClass; }
    int GlideTarget(int band) const { return m_nTargets[band]; }
    // A zone in the window's own coordinates (empty when the skin has none).
    QRect Zone(int zone) const;
    const QRect& ThumbRect(int band) const { return m_rcThumbs[band]; }
    int SliderState(int band) const { return m_nSliderStates[band]; }
    int PressedZone() const { return m_nPressed; }
    // Applies a band's value to the engine (the player's engine by default).
    std::function<void(int band)> applyBand;
    // Runs a dialog: true after OK (tests answer in place of the user).
    std::function<bool(QDialog& dialog)> execDialog;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

  private:
    int ZoneAt(QPoint at) const;
    void PressZone(int zone, QPoint at);
    void ReleaseZone();
    void InvalidateZone(int zone);
    void RepaintPresetZones();
    void DrawSliders(QPainter& painter);
    void DrawPresetName(QPainter& painter);
    bool RunDialog(QDialog& dialog);

    CAppState& m_app;
    CPlayerWnd& m_player;
    CControlTimers& m_timers;
    std::map<int, std::u16string> m_mapPresets, m_mapClasses;
    int m_nCurrentPreset = 0;
    int m_nAutoClass = -1;
    std::array<QRect, EQ_BANDS> m_rcThumbs{};
    std::array<int, EQ_BANDS> m_nSliderStates{};
    std::array<int, EQ_BANDS> m_nTargets{};
    int m_nHover = -1, m_nPrevHover = -1, m_nPressed = -1;
    // close, save, delete, reset buttons; the slider track; the thumb.
    std::array<CSkinImageList, 4> m_buttons;
    CSkinImageList m_slider, m_tick;
};

// Dialog 154: the preset files by name; the chosen one is deleted.
class CEqPresetDeleteDlg : public QDialog {
  public:
    // The preset files of the folders as ListEqPresetFiles lists them.
    CEqPresetDeleteDlg(const std::vector<std::u16string>& folders, QWidget* parent);
    CEqPresetDeleteDlg(const std::u16string& folder, QWidget* parent)
        : CEqPresetDeleteDlg(std::vector<std::u16string>{folder}, parent) {}
    // The files in the list's order.
    const std::vector<std::u16string>& Files() const { return m_files; }
    QListWidget* List() const { return m_list; }
    // The chosen row, -1 for none.
    int Selection() const;

  protected:
    CEqPresetDeleteDlg(UINT id, const std::vector<std::u16string>& folders, QWidget* parent);
    std::vector<std::u16string> m_files;
    QListWidget* m_list = nullptr;
};

// Dialog 152: a name for the current values; choosing a listed name copies it into the edit.
class CEqPresetSaveDlg : public CEqPresetDeleteDlg {
  public:
    CEqPresetSaveDlg(const std::vector<std::u16string>& folders, QWidget* parent);
    CEqPresetSaveDlg(const std::u16string& folder, QWidget* parent)
        : CEqPresetSaveDlg(std::vector<std::u16string>{folder}, parent) {}
    QLineEdit* Edit() const { return m_edit; }
    std::u16string Name() const;

  private:
    QLineEdit* m_edit = nullptr;
};
