// Commands of the windows' menus that the frame carries out: the preferences sheet with the file
// associations that follow it, the credits, the player's "open", and the keys of accelerator table
// 128 that give them.
#include "main_frame.h"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QWidget>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_services.h"
#include "common/menu_widget.h"
#include "id_texts.h"
#include "registry_access.h"
#include "thub_app.h"
#include "utils.h"
#include "win/path.h"

namespace {

// The extensions the file-type page offers; an extension's bit in `extension` is its place here.
constexpr const char16_t* kExtensions[] = {u"mp3", u"wma", u"wav", u"cda", u"m3u", u"pls"};
constexpr int kExtensionCount = static_cast<int>(std::size(kExtensions));

// The bundle text telling that the desktop has no entry of the program to give file types to.
constexpr UINT kNoDesktopEntry = 517;

// A path as one word of a shell command: as it is when the shell reads it so, else in single
// quotes (a quote in it closed, escaped and opened again).
std::u16string shellWord(const std::u16string& path) {
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'/' || c == u'.' || c == u'_' || c == u'-' || c == u'+' || c > 0x7F;
    });
    if (plain) return path;
    std::u16string word = u"'";
    for (char16_t c : path)
        word += c == u'\'' ? std::u16string(u"'\\''") : std::u16string(1, c);
    return word + u"'";
}

// The command names the accelerator table may use, and the frame commands they give.
constexpr std::pair<const char*, UINT> kCommands[] = {
    {"preferences", ID_APP_PREFERENCES},
    {"about", ID_APP_ABOUT},
    {"open", ID_APP_OPEN},
};

// Hands every key pressed in a window of the program to the frame first, as the frame's
// translation of its thread's messages did; modal dialogs keep their keys.
class AcceleratorFilter : public QObject {
  public:
    explicit AcceleratorFilter(CMainFrame& frame) : m_frame(frame) {}

  protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !target->isWidgetType() ||
            QApplication::activeModalWidget())
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->isAutoRepeat()) return false;
        return m_frame.PreTranslateKey(key->keyCombination().toCombined()) != FALSE;
    }

  private:
    CMainFrame& m_frame;
};

}  // namespace

std::u16string CMainFrame::InstallationWord() {
    return shellWord(talmo::fs::displayPath(GetFolderOfPath(GetProgramFolder())));
}

void CMainFrame::LoadAccelerators() {
    m_accelTable.clear();
    talmo::resources::ForEachAcceleratorLine(
        m_accelerators,
        [this](const QKeySequence& keys, const std::string& name, const std::string& line) {
            const auto* command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                               [&](const auto& c) { return name == c.first; });
            // A key for a command the frame does not carry out is left to the windows.
            if (keys.isEmpty() || command == std::end(kCommands)) {
                ShellTrace("Accelerator left out: " + line);
                return;
            }
            m_accelTable.push_back({keys[0].toCombined(), command->second});
        });
    if (!m_acceleratorFilter && !m_accelTable.empty() && QApplication::instance()) {
        m_acceleratorFilter = std::make_unique<AcceleratorFilter>(*this);
        QApplication::instance()->installEventFilter(m_acceleratorFilter.get());
    }
}

BOOL CMainFrame::PreTranslateKey(int keyCombination) {
    if (!m_hWnd) return FALSE;
    // The active window's own tables come first, as its own translation ran before the frame's.
    for (ISkinnedWindow* w : {static_cast<ISkinnedWindow*>(m_pPlayerWnd.get()),
                              static_cast<ISkinnedWindow*>(m_pMediaLibraryWnd.get())})
        if (w && w->IsActive() && w->TranslateKey(keyCombination)) return TRUE;
    if (!m_hAccel) return FALSE;
    for (const Accelerator& a : m_accelTable) {
        if (a.key != keyCombination) continue;
        // Posted: the command runs from the frame's queue, not inside the key's delivery.
        PostMessageW(m_hWnd, WM_COMMAND, a.command, 0);
        return TRUE;
    }
    return FALSE;
}

void CMainFrame::OnCommand(UINT id) {
    switch (id) {
        case ID_APP_PREFERENCES:
            ShowPreferences(0);
            break;
        case ID_APP_ABOUT:
            ShowCreditDialog();
            break;
        case ID_APP_OPEN:
            if (m_pPlayerWnd) m_pPlayerWnd->OnOpenCommand();
            break;
        default:
            break;
    }
}

// Gives the desktop the file types chosen in Preferences on a thread of its own, one choice after
// another in the order made: the user's list of defaults may lie on a slow disk (a home folder
// over the network), and the windows never wait for it.
class CDesktopFileTypes {
  public:
    CDesktopFileTypes() : m_thread([this] { Run(); }) {}
    // Waits for the choice being given; later ones are dropped.
    ~CDesktopFileTypes() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    // Extensions (".mp3") with whether each is chosen.
    void Give(std::vector<std::pair<std::u16string, bool>> types) {
        {
            std::lock_guard lock(m_mutex);
            m_waiting.push_back(std::move(types));
        }
        m_changed.notify_all();
    }
    bool WaitIdle(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_waiting.empty() && !m_busy; });
    }

  private:
    void Run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || !m_waiting.empty(); });
            if (m_stopping) return;
            std::vector<std::pair<std::u16string, bool>> types = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_busy = true;
            lock.unlock();
            for (const auto& [extension, chosen] : types) {
                if (!SetDesktopFileType(extension, chosen ? TRUE : FALSE))
                    ShellTrace(u"Desktop default not changed for " + extension);
            }
            ShellTrace("Desktop file types given");
            lock.lock();
            m_busy = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<std::pair<std::u16string, bool>>> m_waiting;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};

bool CMainFrame::WaitForDesktopFileTypes(std::chrono::milliseconds limit) {
    return !m_desktopFileTypes || m_desktopFileTypes->WaitIdle(limit);
}

void CMainFrame::ShowPreferences(UINT startPage) {
    IShellFactory* factory = GetShellFactory();
    if (!factory) return;
    std::unique_ptr<IPreferenceSheet> sheet =
        factory->CreatePreferenceSheet(LoadResString(510), GetOwnerWnd(), startPage);
    if (!sheet) return;
    OPTION_INFO& o = m_app.m_option;
    PREF_GENERAL_VALUES& general = sheet->General();
    general.autoexecute = IsAutoStartSet() ? 1 : 0;
    general.autodevice = o.m_bAutoDevice;
    general.staytop = o.m_bStayTop;
    general.autopreset = o.m_bAutoPreset;
    general.autoupdate = o.m_bAutoUpdate;
    general.autofirmware = o.m_bAutoFWUpdate;
    PREF_CDOPTION_VALUES& cd = sheet->CDOption();
    cd.autocdplay = o.m_bAutoCDPlay;
    cd.encodingpath = o.m_strEncodingPath;
    cd.enablecddb = o.m_bEnableCDDB;
    cd.autoeject = o.m_bAutoEject;
    cd.addlibrary = o.m_bAddLibrary;
    cd.encodebitrate = o.m_nEncodeBitrate;
    cd.encodeformat = o.m_nEncodeFormat;
    if (sheet->DoModal() != IDOK) return;

    o.m_bAutoExecute = general.autoexecute;
    o.m_bAutoDevice = general.autodevice;
    o.m_bStayTop = general.staytop;
    o.m_bAutoPreset = general.autopreset;
    o.m_bAutoUpdate = general.autoupdate;
    o.m_bAutoFWUpdate = general.autofirmware;
    o.m_bAutoCDPlay = cd.autocdplay;
    o.m_strEncodingPath = cd.encodingpath;
    o.m_bEnableCDDB = cd.enablecddb;
    o.m_bAutoEject = cd.autoeject;
    o.m_bAddLibrary = cd.addlibrary;
    o.m_nEncodeBitrate = cd.encodebitrate;
    o.m_nEncodeFormat = cd.encodeformat;
    SetAutoStart(o.m_bAutoExecute);

    // The frame is hidden: the windows it owns are the ones kept above the others.
    for (ISkinnedWindow* w : {static_cast<ISkinnedWindow*>(m_pPlayerWnd.get()),
                              static_cast<ISkinnedWindow*>(m_pMediaLibraryWnd.get())})
        if (w) w->SetStayOnTop(o.m_bStayTop != 0);

    std::vector<int> chosen, notChosen, changed;
    sheet->GetFileTypes(chosen, notChosen);
    sheet->GetChangedFileTypes(changed);
    const std::u16string program = GetQuotedProgramPath();
    const std::u16string command = GetOpenCommand();
    int mask = 0;
    for (int i : chosen) {
        if (i < 0 || i >= kExtensionCount) continue;
        RegisterFileType(program, u"." + std::u16string(kExtensions[i]), u"talmohub.File",
                         u"Talmo Hub Media File", command);
        mask |= 1 << i;
    }
    o.m_nExtension = mask;
    for (int i : notChosen)
        if (i >= 0 && i < kExtensionCount) RestoreFileType(u"." + std::u16string(kExtensions[i]));
    // The desktop keeps its own defaults, which the user may have set there: only the rows whose
    // tick the user changed are given to it, unless it has no entry of the program to give the
    // chosen types to.
    const auto userChanged = [&changed](int i) {
        return std::find(changed.begin(), changed.end(), i) != changed.end();
    };
    bool entry = true;
    if (std::any_of(chosen.begin(), chosen.end(), userChanged) && !IsDesktopEntryInstalled()) {
        entry = false;
        // The entry is made for an installation, the folder that holds bin/tHub: the text
        // names it as the command that installs the entry takes it.
        AppMessageBox(devicelink::FillPlaces(LoadResString(kNoDesktopEntry), {InstallationWord()}),
                      MB_ICONWARNING, GetOwnerWnd());
    }
    std::vector<std::pair<std::u16string, bool>> desktopTypes;
    for (const auto* list : {&chosen, &notChosen})
        for (int i : *list)
            if (i >= 0 && i < kExtensionCount && userChanged(i) && (list == &notChosen || entry))
                desktopTypes.emplace_back(u"." + std::u16string(kExtensions[i]), list == &chosen);
    if (!desktopTypes.empty()) {
        if (!m_desktopFileTypes) m_desktopFileTypes = std::make_shared<CDesktopFileTypes>();
        m_desktopFileTypes->Give(std::move(desktopTypes));
    }
    SetAudioCDAutoplay(program, o.m_bAutoCDPlay);
    ShellTrace("Preferences stored, extension " + std::to_string(mask));
}

void CMainFrame::ShowCreditDialog() {
    IShellFactory* factory = GetShellFactory();
    if (!factory) return;
    if (std::unique_ptr<ICreditDialog> dialog = factory->CreateCreditDialog(GetOwnerWnd()))
        dialog->DoModal();
}
