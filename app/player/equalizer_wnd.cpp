/*
 * Draws the equalizer panel, moves its ten bands and finds, applies, saves and deletes presets
 * kept as .eqp files. A mouse position becomes a zone number, which stands for a button, the
 * preset name or a band, and a band's zone number is also its timer id. Choosing a preset only
 * stores targets; the timer then moves each band one step at a time, while dragging writes values
 * directly. Band values, preset name and custom curve live in the shared options, and the preset
 * name is repainted here and in the player window.
 */
#include "equalizer_wnd.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "app_services.h"
#include "app_state.h"
#include "common/dialog_texts.h"
#include "id_texts.h"
#include "ini_file.h"
#include "player_wnd.h"
#include "utils.h"
#include "win/file.h"

namespace {

// Indexed by band like m_nEQ and the eq rectangles of the skin, so the three must keep the same
// order.
constexpr const char16_t* kBandLabels[EQ_BANDS] = {u"80",   u"140",  u"250",  u"460",  u"800",
                                                   u"1.5K", u"2.5K", u"4.6K", u"8.2K", u"15K"};
// Serves as preset name, as class and in place of a path: LoadPreset compares its path with this
// word and then reads no file.
constexpr const char16_t kCustom[] = u"Custom";

// Folds A to Z only: "POP" becomes "pop", while accented letters stay as they are and must match
// exactly.
std::u16string lowerCase(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

QRgb toRgb(COLORREF c) {
    return qRgb(GetRValue(c), GetGValue(c), GetBValue(c));
}

// The name a preset file shows: its PRESET_NAME name, else the file's title.
std::u16string shownName(const std::u16string& path) {
    EqPreset p;
    if (ReadEqPreset(path, p) && !p.name.empty()) return p.name;
    // Without a backslash rfind gives npos, and adding 1 wraps to 0, so a bare file name works
    // too. Only the last dot is cut: "My.Rock.eqp" shows as "My.Rock".
    std::u16string title = path.substr(path.rfind(u'\\') + 1);
    const std::size_t dot = title.rfind(u'.');
    if (dot != std::u16string::npos) title.resize(dot);
    return title;
}

// An empty class counts as Custom, and Custom is what allows a preset to be deleted or its name to
// be saved over.
std::u16string classOf(const std::u16string& path) {
    EqPreset p;
    ReadEqPreset(path, p);
    return p.presetClass.empty() ? std::u16string(kCustom) : p.presetClass;
}

}  // namespace

// The position in this list is the class number used in m_nPresetIndex and as the key of
// m_mapClasses. The order must therefore stay fixed, with Custom at 0.
const std::array<const char16_t*, 10>& EqPresetClasses() {
    static const std::array<const char16_t*, 10> classes = {
        u"Custom", u"Classical", u"Club", u"Dance", u"Ballad",
        u"HipHop", u"R&B",       u"Pop",  u"Rock",  u"Techno"};
    return classes;
}

// Fails only when the file cannot be loaded, and then leaves preset untouched. Missing entries are
// no error: they keep the defaults, and hasValue tells which bands the file really set.
bool ReadEqPreset(const std::u16string& path, EqPreset& preset) {
    CIniFile ini;
    if (!ini.Load(path)) return false;
    preset = EqPreset();
    ini.GetString(u"PRESET_NAME", u"name", preset.name);
    std::u16string cls;
    if (ini.GetString(u"PRESET_NAME", u"class", cls)) preset.presetClass = cls;
    int type = 0;
    if (ini.GetInt(u"PRESET_NAME", u"type", type)) preset.type = type;
    for (int band = 0; band < EQ_BANDS; ++band) {
        int v = 0;
        // Keys count from 1, bands from 0: band 0 is read from eq1 and band 9 from eq10.
        const std::u16string key = u"eq" + QString::number(band + 1).toStdU16String();
        if (ini.GetInt(u"PRESET_VALUE", key, v)) {
            // Keeps values inside the slider's range, so a 30 in the file becomes 24 and a
            // negative number 0.
            preset.values[band] = std::clamp(v, 0, 24);
            preset.hasValue[band] = true;
        }
    }
    return true;
}

BOOL WriteEqPreset(const std::u16string& path, const std::u16string& name,
                   const std::array<int, EQ_BANDS>& values) {
    // Each entry goes right below its section line: written in this order, the file reads name,
    // class, type and eq1 to eq10.
    CIniFile ini;
    ini.AddSection(u"PRESET_NAME");
    // RefreshPresetList takes only type 1 into the class map, so a preset saved by the user is not
    // picked for a genre.
    ini.SetInt(u"PRESET_NAME", u"type", 0);
    ini.SetString(u"PRESET_NAME", u"class", kCustom);
    ini.SetString(u"PRESET_NAME", u"name", name);
    ini.AddSection(u"PRESET_VALUE");
    for (int band = EQ_BANDS; band >= 1; --band)
        ini.SetInt(u"PRESET_VALUE", u"eq" + QString::number(band).toStdU16String(),
                   values[band - 1]);
    return ini.Save(path);
}

// Returns full paths in the order the file system reports them, without sorting. A folder that is
// missing or holds no match gives an empty list.
std::vector<std::u16string> ListEqPresetFiles(const std::u16string& folder) {
    std::vector<std::u16string> files;
    const std::u16string base = RemoveTrailingBackslash(folder);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((base + u"\\*.eqp").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return files;
    do {
        // A folder whose name ends in .eqp matches the pattern too and is skipped.
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.push_back(base + u"\\" + fd.cFileName);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return files;
}

std::vector<std::u16string> ListEqPresetFiles(const std::vector<std::u16string>& folders) {
    std::vector<std::u16string> files;
    for (const std::u16string& folder : folders) {
        if (folder.empty()) continue;
        for (std::u16string& path : ListEqPresetFiles(folder)) {
            const std::u16string name = lowerCase(path.substr(path.rfind(u'\\') + 1));
            auto same = std::find_if(files.begin(), files.end(), [&](const std::u16string& f) {
                return lowerCase(f.substr(f.rfind(u'\\') + 1)) == name;
            });
            // A file in a later folder replaces one of the same name from an earlier folder,
            // ignoring case, and takes over its position. If A holds Rock.eqp and Jazz.eqp and B
            // holds rock.eqp, the result is B's rock.eqp followed by A's Jazz.eqp.
            if (same != files.end())
                *same = std::move(path);
            else
                files.push_back(std::move(path));
        }
    }
    return files;
}

// ---- The window ------------------------------------------------------------------------------

CEqualizerWnd::CEqualizerWnd(CAppState& app, CPlayerWnd& player, CControlTimers& timers)
    : QWidget(&player), m_app(app), m_player(player), m_timers(timers) {
    setObjectName(QStringLiteral("35001"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    // The default hook shows the dialog and waits. A caller can replace it to answer dialogs
    // another way, and RunDialog falls back to the same behaviour if it is emptied.
    execDialog = [](QDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
}

BOOL CEqualizerWnd::LoadSkin(const std::u16string& folder) {
    const QRgb mask = toRgb(m_app.m_skinMain.MAIN_BODY.trans_color);
    // Listed in the order of zones 0 to 3, as painting pairs m_buttons[z] with Zone(z).
    const char16_t* buttons[] = {u"btn_eq_close.bmp", u"btn_eq_save.bmp", u"btn_eq_delete.bmp",
                                 u"btn_eq_reset.bmp"};
    for (int i = 0; i < 4; ++i) {
        m_buttons[i].Clear();
        m_buttons[i].LoadCount(folder + u"\\" + buttons[i], 4, mask);
    }
    m_slider.Clear();
    m_slider.LoadCount(folder + u"\\btn_eq_slider.bmp", 2, mask);
    m_tick.Clear();
    m_tick.LoadCount(folder + u"\\btn_eq_tick.bmp", 4, mask);
    update();
    return 1;
}

QRect CEqualizerWnd::Zone(int zone) const {
    const auto& c = m_app.m_skinMain.EQ_CTRL_RECT;
    RECT r{};
    switch (zone) {
        case 0:
            r = c.close;
            break;
        case 1:
            r = c.save;
            break;
        case 2:
            r = c.delete_;
            break;
        case 3:
            r = c.reset;
            break;
        case 4:
            r = c.preset;
            break;
        default:
            if (zone >= EQ_ZONE_FIRST_BAND && zone < EQ_ZONE_FIRST_BAND + EQ_BANDS)
                r = c.eq[zone - EQ_ZONE_FIRST_BAND];
            break;
    }
    // An unknown zone and a rectangle the skin leaves empty both end here. Callers test for an
    // empty result and skip that zone.
    if (r.right <= r.left || r.bottom <= r.top) return {};
    // Given in the player's client coordinates.
    const RECT& w = m_app.m_skinMain.MAIN_CTRL_RECT.eqwnd;
    // Moves the rectangle into this window's coordinates. If eqwnd starts at 10, 200 and a button
    // at 250, 205, the zone begins at 240, 5.
    return QRect(r.left - w.left, r.top - w.top, r.right - r.left, r.bottom - r.top);
}

int CEqualizerWnd::ZoneAt(QPoint at) const {
    for (int z = 0; z < EQ_ZONE_COUNT; ++z) {
        const QRect r = Zone(z);
        if (!r.isEmpty() && r.contains(at)) return z;
    }
    return -1;
}

// Numbers outside the range are ignored, so hover and press fields can be passed even when they
// hold -1 or EQ_ZONE_COUNT.
void CEqualizerWnd::InvalidateZone(int zone) {
    if (zone >= 0 && zone < EQ_ZONE_COUNT) update(Zone(zone));
}

void CEqualizerWnd::RepaintPresetZones() {
    InvalidateZone(4);
    m_player.InvalidateZone(ZONE_PRESET);
}

// ---- Presets ---------------------------------------------------------------------------------

void CEqualizerWnd::RefreshPresetList() {
    // Rebuilds both maps from disk. Key 0 is the Custom entry, which holds a word instead of a
    // path, and the files follow from 1 in list order, so keys can shift whenever a file is added
    // or deleted.
    m_mapPresets.clear();
    m_mapClasses.clear();
    m_mapPresets[0] = kCustom;
    m_mapClasses[0] = kCustom;
    int counter = 1;
    for (const std::u16string& path : ListEqPresetFiles(m_player.PresetFolders())) {
        m_mapPresets[counter++] = path;
        EqPreset p;
        if (!ReadEqPreset(path, p) || p.type != 1) continue;
        const std::u16string cls = lowerCase(p.presetClass);
        // emplace does not overwrite, so the first file found for a class stays the one used for
        // it.
        for (int c = 0; c < 10; ++c)
            if (cls == lowerCase(EqPresetClasses()[c])) m_mapClasses.emplace(c, path);
    }
}

// Returns a key of m_mapPresets. An unknown class or one without a file gives 0, the Custom entry.
int CEqualizerWnd::FindClassPresetIndex(int presetClass) const {
    if (presetClass < 0 || presetClass >= 10) return 0;
    const std::u16string name = lowerCase(EqPresetClasses()[presetClass]);
    for (const auto& [key, path] : m_mapPresets) {
        // Entry 0 holds the word Custom rather than a path, so there is no file to read.
        if (key == 0) continue;
        EqPreset p;
        if (ReadEqPreset(path, p) && lowerCase(p.presetClass) == name) return key;
    }
    return 0;
}

void CEqualizerWnd::SelectStoredPreset() {
    RefreshPresetList();
    const std::u16string stored = lowerCase(m_app.m_option.m_strPreset);
    // The fallback when no name matches the stored one. Keys are visited in ascending order, so
    // Custom at 0 wins over a file shown under that name. Only the number is set here; the bands
    // are not touched.
    m_nCurrentPreset = 1;
    for (const auto& [key, path] : m_mapPresets) {
        const std::u16string name = key == 0 ? std::u16string(kCustom) : shownName(path);
        if (lowerCase(name) == stored) {
            m_nCurrentPreset = key;
            break;
        }
    }
}

// The class mark is set after the preset has been applied, because LoadPreset resets it to -1. Set
// earlier, it would be lost and the name would look like the user's own choice.
void CEqualizerWnd::SelectGenrePreset(int presetClass) {
    auto it = m_mapClasses.find(presetClass);
    if (it == m_mapClasses.end())
        OnSelectPreset(kCustom, 1);
    else
        OnSelectPreset(it->second, FindClassPresetIndex(presetClass));
    // Said where the preset is shown: the song's genre chose it, not the user.
    m_nAutoClass = presetClass >= 0 && presetClass < 10 ? presetClass : 0;
    RepaintPresetZones();
}

std::u16string CEqualizerWnd::ShownPresetName() const {
    const std::u16string& name = m_app.m_option.m_strPreset;
    if (m_nAutoClass < 0) return name;
    // The genre note is added for display only; the stored name stays plain, so it can still be
    // matched later.
    return devicelink::FillPlaces(LoadResString(782u), {name});
}

LRESULT CEqualizerWnd::OnSelectPreset(const std::u16string& path, int index) {
    LoadPreset(path, index);
    return 0;
}

void CEqualizerWnd::LoadPreset(const std::u16string& path, int index) {
    OPTION_INFO& o = m_app.m_option;
    m_nCurrentPreset = index;
    // Every load clears the genre mark first, so a preset picked from the menu is shown under its
    // bare name.
    m_nAutoClass = -1;
    if (path == kCustom) {
        o.m_strPreset = kCustom;
        o.m_nPresetIndex = 0;
        // Custom has no file: its curve comes back from m_nCustomEQ, which MarkCustom fills after
        // a manual change.
        for (int i = 0; i < EQ_BANDS; ++i)
            SetBand(EQ_ZONE_FIRST_BAND + i, o.m_nCustomEQ[i], 1);
        RepaintPresetZones();
        return;
    }
    EqPreset p;
    if (!ReadEqPreset(path, p)) return;
    const std::u16string cls = lowerCase(p.presetClass);
    // Stays 0 when the class is not in the list, which files the preset under Custom.
    o.m_nPresetIndex = 0;
    for (int c = 0; c < 10; ++c)
        if (cls == lowerCase(EqPresetClasses()[c])) o.m_nPresetIndex = c;
    o.m_strPreset = p.name;
    RepaintPresetZones();
    // The bands glide, so m_nEQ reaches these values only after some timer ticks, not when this
    // method returns.
    for (int band = 0; band < EQ_BANDS; ++band)
        // A band the file does not name keeps its value.
        if (p.hasValue[band]) SetBand(EQ_ZONE_FIRST_BAND + band, p.values[band], 1);
}

void CEqualizerWnd::ShowPresetMenu() {
    std::unique_ptr<QMenu> menu = m_player.BuildPresetMenu();
    if (!menu) return;
    const QRect r = Zone(4);
    m_app.SetAppCursor(0);
    // bottom() is the last row inside the zone, so adding 2 leaves one free row above the menu: a
    // zone from row 10 to 29 puts it at 31. An id of 0 means nothing was chosen.
    if (const UINT id = m_player.TrackMenu(*menu, mapToGlobal(QPoint(r.left(), r.bottom() + 2))))
        OnPresetCommand(id);
}

void CEqualizerWnd::OnPresetCommand(UINT id) {
    std::map<int, std::u16string>& map = m_player.PresetMenuMap();
    // Command ids are the map key plus 30000, so 30003 looks up entry 3.
    auto it = map.find(static_cast<int>(id) - 30000);
    // Copied before the map is cleared, since clearing destroys the string that it refers to.
    const std::u16string path = it != map.end() ? it->second : std::u16string();
    map.clear();
    if (!path.empty()) LoadPreset(path, 0);
}

bool CEqualizerWnd::RunDialog(QDialog& dialog) {
    return execDialog ? execDialog(dialog) : dialog.exec() == QDialog::Accepted;
}

void CEqualizerWnd::DeletePreset() {
    CEqPresetDeleteDlg dialog(m_player.PresetFolders(), this);
    if (!RunDialog(dialog)) return;
    DeletePresetAt(dialog.Selection());
}

void CEqualizerWnd::DeletePresetAt(int listIndex) {
    // The dialog gives only a row number, so the list is built again by the function that filled
    // it. The row is right only while both use the same folders and order.
    const std::vector<std::u16string> files = ListEqPresetFiles(m_player.PresetFolders());
    // Also ends the case where the dialog was accepted with nothing selected, which gives -1.
    if (listIndex < 0 || static_cast<std::size_t>(listIndex) >= files.size()) return;
    const std::u16string& path = files[static_cast<std::size_t>(listIndex)];
    if (lowerCase(classOf(path)) != u"custom") {
        AppMessageBox(414u, MB_ICONSTOP);
        return;
    }
    DeleteFileW(path.c_str());
    // The keys after the deleted file move down by one, so the maps are rebuilt at once.
    RefreshPresetList();
}

// True when a preset of another class than Custom already shows this name, ignoring case.
// SavePresetAs asks it first, so that such a preset is not shadowed by a user's file.
bool CEqualizerWnd::IsProtectedPresetName(const std::u16string& name) const {
    const std::u16string wanted = lowerCase(name);
    for (const std::u16string& path : ListEqPresetFiles(m_player.PresetFolders()))
        if (lowerCase(shownName(path)) == wanted && lowerCase(classOf(path)) != u"custom")
            return true;
    return false;
}

void CEqualizerWnd::SavePreset() {
    CEqPresetSaveDlg dialog(m_player.PresetFolders(), this);
    if (!RunDialog(dialog)) return;
    SavePresetAs(dialog.Name());
}

void CEqualizerWnd::SavePresetAs(const std::u16string& name) {
    if (IsProtectedPresetName(name)) {
        AppMessageBox(415u, MB_ICONSTOP);
        return;
    }
    // The name becomes one file name inside the Presets folder, never a path.
    std::u16string trimmed = QString::fromStdU16String(name).trimmed().toStdU16String();
    if (trimmed.empty() || trimmed == u"." || trimmed == u"..") return;
    const std::u16string file = MakeDeviceFileName(trimmed);
    // Tested again after the conversion, because it is this result that is joined to the folder. A
    // separator or colon in it could lead out of that folder.
    if (file.empty() || file.find_first_of(u"\\/:") != std::u16string::npos || file == u"." ||
        file == u"..")
        return;
    const std::u16string folder = RemoveTrailingBackslash(m_player.PresetsFolder());
    // The result is not needed: the call fails when the folder exists, and if the folder cannot be
    // created the write below fails and ends the save.
    CreateDirectoryW(folder.c_str(), nullptr);
    std::array<int, EQ_BANDS> values{};
    for (int i = 0; i < EQ_BANDS; ++i)
        values[i] = m_app.m_option.m_nEQ[i];
    // A failed write leaves the stored name and the maps as they were. The file keeps the name as
    // it was typed, even when the file name had to be altered.
    if (!WriteEqPreset(folder + u"\\" + file + u".eqp", name, values)) return;
    RefreshPresetList();
    m_app.m_option.m_strPreset = name;
    m_app.m_option.m_nPresetIndex = 0;
    m_nCurrentPreset = static_cast<int>(m_mapPresets.size()) - 1;
    RepaintPresetZones();
}

// ---- Bands -----------------------------------------------------------------------------------

int CEqualizerWnd::GetBand(int zone) const {
    // The zone must be one of the ten band zones, as the index is not checked.
    return m_app.m_option.m_nEQ[zone - EQ_ZONE_FIRST_BAND];
}

void CEqualizerWnd::SetBand(int zone, int value, int glide) {
    const int band = zone - EQ_ZONE_FIRST_BAND;
    if (band < 0 || band >= EQ_BANDS) return;
    // A glide only records the target and starts the timer; m_nEQ changes later, in OnTimer. Any
    // other value of glide writes the band at once.
    if (glide == 1) {
        m_nTargets[band] = value;
        m_timers.Start(zone, 50);
        return;
    }
    m_app.m_option.m_nEQ[band] = value;
    // Called after the value is stored, so the hook can read it from the options by band number.
    // It may be unset.
    if (applyBand) applyBand(band);
    InvalidateZone(zone);
}

// Moves one band one step per tick. From 10 to 12 the ticks write 11 and 12, and a third finds
// them equal and lets the timer rest. A full glide from 12 to 24 takes twelve steps of 50 ms.
void CEqualizerWnd::OnTimer(int id) {
    const int band = id - IDT_EQ_BAND_FIRST;
    if (band < 0 || band >= EQ_BANDS) return;
    m_timers.Kill(id);
    const int a = m_app.m_option.m_nEQ[band], b = m_nTargets[band];
    if (a == b) {
        m_nTargets[band] = 0;
        return;
    }
    // Passes the timer id as a zone, so IDT_EQ_BAND_FIRST and EQ_ZONE_FIRST_BAND have to be the
    // same number. The 0 makes SetBand write the value instead of starting another glide.
    SetBand(id, a < b ? a + 1 : a - 1, 0);
    m_timers.Start(id, 50);
}

void CEqualizerWnd::SetBandFromPoint(int zone, int y) {
    const QRect r = Zone(zone);
    if (r.isEmpty()) return;
    // The value grows downwards, from 0 at the top to 24 at the bottom, and points beyond either
    // end are held there. In a zone 100 high, 40 pixels down gives 9, while 46 gives 11 and is
    // then pulled to the centre, 12.
    int v = std::min(24, std::max(0, y - r.top()) * 24 / r.height());
    // The centre catches the thumb.
    if (v == 11 || v == 13) v = 12;
    SetBand(zone, v, 0);
    InvalidateZone(zone);
}

// Makes the present curve the Custom one, so choosing Custom later brings it back. It copies
// m_nEQ, so a new value must be written before this is called.
void CEqualizerWnd::MarkCustom() {
    OPTION_INFO& o = m_app.m_option;
    m_nAutoClass = -1;
    o.m_nPresetIndex = 0;
    o.m_strPreset = kCustom;
    for (int i = 0; i < EQ_BANDS; ++i)
        o.m_nCustomEQ[i] = o.m_nEQ[i];
    InvalidateZone(4);
}

void CEqualizerWnd::Reset() {
    MarkCustom();
    for (int i = 0; i < EQ_BANDS; ++i)
        SetBand(EQ_ZONE_FIRST_BAND + i, 12, 1);
    // MarkCustom has just copied the old curve, and the glides have not reached 12 yet. Without
    // this loop Custom would bring back the curve from before the reset.
    for (int i = 0; i < EQ_BANDS; ++i)
        m_app.m_option.m_nCustomEQ[i] = 12;
    update();
}

// ---- Painting --------------------------------------------------------------------------------

void CEqualizerWnd::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setClipRegion(event->region());
    p.fillRect(rect(), palette().window());
    // Until the player has its back buffer there is no skin picture to cut from, and only the
    // plain background shows.
    if (m_player.BackBuffer().isNull()) return;
    const RECT& piece = m_app.m_skinMain.MAIN_SKIN_RECT.eq;
    p.drawImage(QPoint(0, 0), m_player.MainBitmap(),
                QRect(piece.left, piece.top, width(), height()));
    for (int z = 0; z < 4; ++z) {
        const QRect r = Zone(z);
        if (r.isEmpty() || m_buttons[z].IsEmpty()) continue;
        int state = 0;
        // A pressed button shows state 2, and while any zone is pressed no other button shows its
        // hover state.
        if (z == m_nPressed)
            state = 2;
        else if (m_nPressed < 0 && z == m_nHover)
            state = 1;
        m_buttons[z].Draw(p, state, r.topLeft());
    }
    DrawSliders(p);
    DrawPresetName(p);
}

void CEqualizerWnd::DrawSliders(QPainter& p) {
    const int t = m_tick.GetImageWidth() > 0 ? m_tick.GetImageHeight() : 0;
    const int t2 = t / 2;
    for (int band = 0; band < EQ_BANDS; ++band) {
        const QRect r = Zone(EQ_ZONE_FIRST_BAND + band);
        if (r.isEmpty()) continue;
        // The thumb's travel is the zone less half a thumb at each end. With a zone 100 high and a
        // thumb of 10 it is 90, so value 12 puts the thumb's top at 45 and its middle at 50.
        const int m = r.height() - 2 * t2;
        const int y = m_app.m_option.m_nEQ[band] * m / 24;
        if (!m_slider.IsEmpty()) {
            p.save();
            // The two slider images meet at the thumb's middle: in that case image 0 fills the
            // upper 50 rows and image 1 the lower 50.
            p.setClipRect(QRect(r.left(), r.top(), r.width(), y + t2), Qt::IntersectClip);
            m_slider.Draw(p, 0, r.topLeft());
            p.restore();
            p.save();
            p.setClipRect(QRect(r.left(), r.top() + y + t2, r.width(), r.height() - y - t2),
                          Qt::IntersectClip);
            m_slider.Draw(p, 1, r.topLeft());
            p.restore();
        }
        // Kept for the mouse and tooltip code, which needs to know where the thumb was last drawn.
        // Without a thumb image the height is 0 and no point lies inside.
        m_rcThumbs[band] = QRect(r.left(), r.top() + y, r.width(), t);
        if (t > 0) m_tick.Draw(p, m_nSliderStates[band], QPoint(r.left(), r.top() + y));
    }
}

void CEqualizerWnd::DrawPresetName(QPainter& p) {
    const QRect r = Zone(4);
    if (r.isEmpty()) return;
    const QFont& f = m_app.m_fonts[1];
    p.save();
    p.setFont(f);
    p.setPen(QColor(toRgb(m_app.m_skinElements.EQ_ELEMENT.main_text_color)));
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine,
               QFontMetrics(f).elidedText(QString::fromStdU16String(ShownPresetName()),
                                          Qt::ElideRight, r.width()));
    p.restore();
}

// ---- Mouse and tooltips ----------------------------------------------------------------------

void CEqualizerWnd::PressZone(int zone, QPoint at) {
    // Keeps moves and the release coming here after the pointer leaves the window during a drag.
    if (isVisible()) grabMouse();
    if (zone >= EQ_ZONE_FIRST_BAND && zone < EQ_ZONE_FIRST_BAND + EQ_BANDS) {
        m_nSliderStates[zone - EQ_ZONE_FIRST_BAND] = 2;
        // The thumb jumps to the pointer at once. MarkCustom comes after it, so the copied curve
        // includes the new value.
        SetBandFromPoint(zone, at.y());
        MarkCustom();
    }
    m_nPressed = zone;
    InvalidateZone(zone);
}

// Ends the pressed state but keeps the mouse grab, because a sweep across the bands calls this and
// PressZone in turn while the button is still down.
void CEqualizerWnd::ReleaseZone() {
    const int zone = m_nPressed;
    m_nPressed = -1;
    if (zone >= EQ_ZONE_FIRST_BAND && zone < EQ_ZONE_FIRST_BAND + EQ_BANDS)
        m_nSliderStates[zone - EQ_ZONE_FIRST_BAND] = 0;
    InvalidateZone(zone);
}

void CEqualizerWnd::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    if (m_nPressed == -1) {
        const int zone = ZoneAt(event->position().toPoint());
        if (zone >= 0) return PressZone(zone, event->position().toPoint());
        // A press outside all zones. The value is neither -1 nor a zone, so hovering stops and the
        // release starts no action.
        m_nPressed = EQ_ZONE_COUNT;
    }
    QWidget::mousePressEvent(event);
}

void CEqualizerWnd::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    const bool sliderPressed =
        m_nPressed >= EQ_ZONE_FIRST_BAND && m_nPressed < EQ_ZONE_FIRST_BAND + EQ_BANDS;
    if (m_nPressed == -1) {
        const int zone = ZoneAt(at);
        if (zone >= 0) {
            const int band = zone - EQ_ZONE_FIRST_BAND;
            if (band >= 0 && band < EQ_BANDS) {
                // A band counts as hovered only on its thumb. Elsewhere in the band the slider
                // returns to its resting state, and hover and cursor stay as they are.
                if (!m_rcThumbs[band].contains(at)) {
                    m_nSliderStates[band] = 0;
                    InvalidateZone(zone);
                    return;
                }
                m_nSliderStates[band] = 1;
            }
            if (zone != m_nHover) {
                m_nPrevHover = m_nHover;
                m_nHover = zone;
                InvalidateZone(m_nPrevHover);
                InvalidateZone(zone);
            }
            m_app.SetAppCursor(4);
            return;
        }
    } else if (sliderPressed) {
        // One drag sweeps across the bands.
        const int zone = ZoneAt(at);
        if (zone >= EQ_ZONE_FIRST_BAND && zone < EQ_ZONE_FIRST_BAND + EQ_BANDS &&
            zone != m_nPressed) {
            // The band being left keeps its last value, and the new one takes the pointer's height
            // at once.
            ReleaseZone();
            PressZone(zone, at);
        }
        // The band in state 2 follows the pointer even when that is outside every band, so a drag
        // goes on above, below or between them.
        for (int band = 0; band < EQ_BANDS; ++band)
            if (m_nSliderStates[band] == 2) {
                SetBandFromPoint(EQ_ZONE_FIRST_BAND + band, at.y());
                break;
            }
        return;
    }
    // Reached when the pointer is over no zone, or when something other than a band is pressed:
    // hover marks and slider states are all cleared.
    InvalidateZone(m_nHover);
    InvalidateZone(m_nPrevHover);
    m_nHover = m_nPrevHover = -1;
    if (m_nPressed == -1) m_app.SetAppCursor(0);
    for (int band = 0; band < EQ_BANDS; ++band)
        if (m_nSliderStates[band] != 0) {
            m_nSliderStates[band] = 0;
            InvalidateZone(EQ_ZONE_FIRST_BAND + band);
        }
    QWidget::mouseMoveEvent(event);
}

void CEqualizerWnd::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    m_app.SetAppCursor(0);
    releaseMouse();
    const int zone = m_nPressed;
    if (zone >= EQ_ZONE_FIRST_BAND && zone < EQ_ZONE_FIRST_BAND + EQ_BANDS) {
        // Applies the final position before copying the curve, because values set while dragging
        // were not yet copied to Custom.
        SetBandFromPoint(zone, event->position().toPoint().y());
        MarkCustom();
    }
    if (zone >= 0 && zone < EQ_ZONE_COUNT) {
        // Comes before the action, since the dialogs and the menu run their own event loops and
        // the button would stay drawn as pressed behind them.
        ReleaseZone();
        switch (zone) {
            case 0:
                // Posted: the window hides after its own release is over.
                QMetaObject::invokeMethod(
                    &m_player, [p = &m_player] { p->OnCommand(ID_PLAYER_EQ); },
                    Qt::QueuedConnection);
                break;
            case 1:
                SavePreset();
                break;
            case 2:
                DeletePreset();
                break;
            case 3:
                Reset();
                break;
            case 4:
                ShowPresetMenu();
                break;
            default:
                break;
        }
    } else {
        m_nPressed = -1;
    }
    QWidget::mouseReleaseEvent(event);
}

// Returns -1 outside all zones, 2000 plus the zone for the zones themselves and 2017 plus the zone
// on a thumb. A band away from its thumb gives an id but an empty text, which event() treats as no
// tooltip.
int CEqualizerWnd::ToolTipAt(QPoint at, std::u16string& text) const {
    const int zone = ZoneAt(at);
    text.clear();
    if (zone < 0) return -1;
    if (zone <= 4) {
        // Zones 0 to 4 use the texts 489 to 493 in the same order.
        text = LoadResString(489u + static_cast<UINT>(zone));
        // Why this preset is in force, and how to keep one's own.
        if (zone == 4 && m_nAutoClass >= 0) text = LoadResString(783u);
        return 2000 + zone;
    }
    const int band = zone - EQ_ZONE_FIRST_BAND;
    if (band < 0 || band >= EQ_BANDS) return 2000 + zone;
    if (!m_rcThumbs[band].contains(at)) return 2000 + zone;
    QString format = QString::fromStdU16String(LoadResString(494u));
    format.replace(format.indexOf(QLatin1String("%s")), 2,
                   QString::fromStdU16String(kBandLabels[band]));
    const int d = format.indexOf(QLatin1String("%d"));
    // Turns the stored value into a signed level around the centre: 0 shows as 12, 12 as 0 and 24
    // as -12.
    if (d >= 0) format.replace(d, 2, QString::number(12 - m_app.m_option.m_nEQ[band]));
    text = format.toStdU16String();
    return 2017 + zone;
}

bool CEqualizerWnd::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        std::u16string text;
        if (ToolTipAt(help->pos(), text) < 0 || text.empty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // Passing rect() makes the tooltip close once the pointer leaves this window.
            QToolTip::showText(help->globalPos(), QString::fromStdU16String(text), this, rect());
        }
        return true;
    }
    return QWidget::event(event);
}

// ---- Dialogs ---------------------------------------------------------------------------------

CEqPresetDeleteDlg::CEqPresetDeleteDlg(const std::vector<std::u16string>& folders, QWidget* parent)
    : CEqPresetDeleteDlg(154, folders, parent) {}

// Shared by both dialogs; id selects the set of texts. The save dialog builds on it and adds its
// edit field afterwards.
CEqPresetDeleteDlg::CEqPresetDeleteDlg(UINT id, const std::vector<std::u16string>& folders,
                                       QWidget* parent)
    : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("1002"));
    layout->addWidget(label);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("1000"));
    layout->addWidget(m_list);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("1"));
    ok->setDefault(true);
    QPushButton* cancel =
        buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("2"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Row numbers in the list equal positions in m_files, so both are filled in the same order.
    m_files = ListEqPresetFiles(folders);
    for (const std::u16string& path : m_files)
        m_list->addItem(QString::fromStdU16String(shownName(path)));
    // Nothing is preselected, so accepting straight away gives -1 and deletes nothing.
    m_list->setCurrentRow(-1);
    ApplyDialogTexts(*this, id);
}

int CEqPresetDeleteDlg::Selection() const {
    // The list can have a current row without a selected one, so the selection is tested first.
    return m_list->selectedItems().isEmpty() ? -1 : m_list->currentRow();
}

CEqPresetSaveDlg::CEqPresetSaveDlg(const std::vector<std::u16string>& folders, QWidget* parent)
    : CEqPresetDeleteDlg(152, folders, parent) {
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("1001"));
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, m_edit);
    // Connected after the base class has filled the list, so only later picks reach the field. The
    // copied name is selected as a whole, and typing replaces it.
    connect(m_list, &QListWidget::currentTextChanged, this, [this](const QString& text) {
        if (text.isEmpty()) return;
        m_edit->setText(text);
        m_edit->setFocus();
        m_edit->selectAll();
    });
}

std::u16string CEqPresetSaveDlg::Name() const {
    // Returned as typed; SavePresetAs does the trimming and the checks.
    return m_edit->text().toStdU16String();
}
