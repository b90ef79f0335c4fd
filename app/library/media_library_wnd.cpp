// The library window's frame: creation of its children and of the hosted ripping control, the
// skin and the layout of every area, the composed frame and its painting, the zones' mouse
// handling, the resize edges and the splitter, the keys, the column layouts, the search and the
// dropped files.
#include "media_library_wnd.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRubberBand>
#include <QScreen>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <sstream>

#include "add_files_dlg.h"
#include "app_services.h"
#include "app_state.h"
#include "common/menu_widget.h"
#include "common/message_window.h"
#include "common/registry_value.h"
#include "common/resources.h"
#include "control_wrappers.h"
#include "disc_grabber.h"
#include "library_messages.h"
#include "registry_access.h"
#include "shell_host.h"
#include "skin_draw.h"
#include "song_model.h"
#include "utils.h"
#include "win/path.h"
#include "win/text.h"
#include "win/utf.h"
#include "win/window.h"
#include "window_region.h"
#include "window_utils.h"

using skindraw::Height;
using skindraw::Width;

namespace {

// The constructor registers this class, Create makes the hidden message window from it and
// CreateChildren passes it to the intro browser, so the registration has to come before both.
constexpr const char16_t* kWindowClass = u"TalmoHubWnd";

// A RECT leaves out its right and bottom edge, while a QRect built from two corner points includes
// both, hence the minus 1: {0, 0, 5, 5} becomes the corners (0,0) and (4,4), 5 pixels wide. A RECT
// of zeros becomes a null QRect, which is how RecalcLayout recognises a zone the skin does not
// place.
QRect toQRect(const RECT& r) {
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}
// The exact reverse of toQRect. It adds the width to the left edge because QRect::right() is one
// less than the excluded edge a RECT holds; using right() would shrink the rectangle by a pixel at
// each conversion.
RECT toRECT(const QRect& r) {
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}
// A rectangle from its four edges (right and bottom excluded, as the skin's rectangles are).
QRect edges(int l, int t, int r, int b) {
    return QRect(l, t, r - l, b - t);
}
QColor colourOf(COLORREF c) {
    return skindraw::Colour(c);
}

// The stored columns of a view: views 1 to 9 ten, view 10 six, view 12 seven, others none.
int storedColumnCount(int view) {
    if (view >= 1 && view <= 9) return 10;
    if (view == 10) return 6;
    if (view == 12) return 7;
    return 0;
}

// View 2, index 0 and "width" give "2_0_width". LoadColumnLayout and SaveColumnLayout both take
// their registry value names from here, so a changed format would leave the layouts users have
// already stored unread.
std::u16string columnValueName(int view, int index, const char* what) {
    return talmo::toUtf16(std::to_string(view) + "_" + std::to_string(index) + "_" + what);
}

std::u16string mediaLibraryKey() {
    return std::u16string(kProductKey) + u"\\MediaLibrary";
}

// The first matching entry wins. `key` is the key with its modifiers in one number, as
// PreTranslateKey combines them. 0 stands for no match, so an entry whose command is 0 counts as
// absent.
UINT findAccelerator(const AccelTable& table, int key) {
    for (const auto& [k, command] : table)
        if (k == key) return command;
    return 0;
}

bool isArrowKey(int key) {
    return key == Qt::Key_Left || key == Qt::Key_Up || key == Qt::Key_Right || key == Qt::Key_Down;
}

// The arrows move in the tree and the list; with Ctrl they are the player's Next and Previous,
// wherever the focus is.
bool movesInControl(const QKeyEvent* event) {
    return isArrowKey(event->key()) && !(event->modifiers() & Qt::ControlModifier);
}

// A null child or parent gives false, so callers can pass a missing focus widget, an empty childAt
// result or a pane that is already deleted. After a true result the child is known not to be null.
bool isWithin(const QWidget* child, const QWidget* parent) {
    return child && parent && (child == parent || parent->isAncestorOf(child));
}

// Keys pressed in the library window go to the window's tables before any other filter.
class LibraryKeyFilter : public QObject {
  public:
    explicit LibraryKeyFilter(CMediaLibraryWnd& window) : m_window(window) {}

  protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        // A filter on the application sees the events of windows and plain objects too, so the
        // widget test must come before the cast below. While a modal dialog is open its keys are
        // left alone.
        if (event->type() != QEvent::KeyPress || !target->isWidgetType() ||
            QApplication::activeModalWidget())
            return false;
        auto* widget = static_cast<QWidget*>(target);
        // Menus and dialogs opened from the library are windows of their own, so their keys pass
        // by. Returning true from the filter ends the event; false lets Qt deliver it as usual.
        if (widget->window() != &m_window) return false;
        return m_window.PreTranslateKey(static_cast<QKeyEvent*>(event));
    }

  private:
    CMediaLibraryWnd& m_window;
};

// The player window as the snapper sees it.
class WidgetSnapWindow final : public ISnapWindow {
  public:
    // Keeps a bare reference, so it must not be used after the widget is gone. OnLButtonDown makes
    // a new one at each press instead of keeping one for the life of the window.
    explicit WidgetSnapWindow(QWidget& widget) : m_widget(widget) {}
    RECT SnapRect() override { return toRECT(m_widget.frameGeometry()); }
    bool SnapVisible() override { return m_widget.isVisible(); }
    // Only the corner of the rectangle is used; the widget keeps its size. move() places the
    // frame's corner, which fits the frame geometry SnapRect reports.
    void SnapMove(const RECT& rect) override { m_widget.move(rect.left, rect.top); }

  private:
    QWidget& m_widget;
};

}  // namespace

// ---- Construction and creation ------------------------------------------------------------------

CMediaLibraryWnd::CMediaLibraryWnd(CAppState& app, std::unique_ptr<CControlTimers> timers)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      m_app(app),
      m_timers(timers ? std::move(timers) : std::make_unique<CQtControlTimers>()) {
    // The image buttons start enabled, because OnLButtonUp ignores a press on one whose flag is 0.
    m_bButtonEnabled.fill(1);
    // The handler holds a bare `this`, which is why the destructor takes it away before anything
    // else.
    m_timers->SetHandler([this](int id) { OnTimer(id); });
    ripControlClass = CLSID_CDRiping;
    m_strIntroFolder = GetUserCacheFolder();
    m_strSkinsFolder = GetProgramFolder() + u"\\Skins";
    m_strSkinUnpackFolder = GetSkinUnpackFolder();
    // Qt no longer erases the background before painting, so paintEvent must cover the whole area
    // itself; its first fill does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, Qt sends moves only while a button is down, and the hover images and
    // cursors of OnMouseMove would not work.
    setMouseTracking(true);
    setAcceptDrops(true);
    // The snapper reaches the screen and the mouse only through these three callbacks. The window
    // argument is ignored: the work area is that of the library's screen, or of the primary one,
    // and an empty rectangle when there is no screen at all.
    m_snapper.workAreaOf = [this](ISnapWindow*) {
        QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
        return s ? toRECT(s->availableGeometry()) : RECT{};
    };
    m_snapper.grabMouse = [this](ISnapWindow*) { grabMouse(); };
    m_snapper.releaseMouse = [this] { releaseMouse(); };
    playerWidget = [this]() -> QWidget* {
        IPlayerWindow* player = m_app.GetPlayerWnd();
        return player ? dynamic_cast<QWidget*>(player) : nullptr;
    };
    // The window class the library shares with the player and the transfer strip; a second
    // registration fails without harm.
    WNDCLASSW wc{};
    wc.style = 11;
    wc.lpfnWndProc = &CMediaLibraryWnd::MessageWndProc;
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);
}

// The timer handler goes first so that no tick arrives during the teardown. Destroy is called only
// after a successful Create, since a Create that fails has already called it.
CMediaLibraryWnd::~CMediaLibraryWnd() {
    m_timers->SetHandler(nullptr);
    StopAddingFiles();
    if (m_bCreated) Destroy();
}

void CMediaLibraryWnd::StopAddingFiles() {
    // A run of adding files stops before the window goes: its worker no longer reaches the
    // content manager, and its box (the caller's, not the window's to delete) ends.
    if (!m_pAddFiles) return;
    m_pAddFiles->setParent(nullptr);
    m_pAddFiles->Abandon();
    m_pAddFiles = nullptr;
}

LRESULT CALLBACK CMediaLibraryWnd::MessageWndProc(HWND hwnd, UINT msg, WPARAM wParam,
                                                  LPARAM lParam) {
    auto* self = talmo::common::WindowOwner<CMediaLibraryWnd>(hwnd, msg, lParam);
    // System messages other than WM_COMMAND get the default treatment, so HandleMessage sees just
    // commands and messages from WM_USER upwards. The same default serves a window for which no
    // owner is found, as during its creation or after Destroy.
    if (!self || (msg < WM_USER && msg != WM_COMMAND))
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->HandleMessage(msg, wParam, lParam);
}

BOOL CMediaLibraryWnd::Create(HWND owner) {
    // The owner is only remembered here: it is where OnClose posts the request to hide the
    // library.
    m_owner = owner;
    setWindowTitle(QString());
    // The window's messages (the device link's, the frame's, the control's owner handle) arrive
    // at a hidden window of the thread layer, whose handle fits the control's 32-bit property.
    m_hMessageWnd =
        CreateWindowExW(0, kWindowClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, this);
    LoadAccelerators();
    // A filter already installed is kept, since a second one would run the window's tables twice
    // for the same key.
    if (!m_keyFilter && QApplication::instance()) {
        m_keyFilter = std::make_unique<LibraryKeyFilter>(*this);
        QApplication::instance()->installEventFilter(m_keyFilter.get());
    }
    // Comes after the message window is made, because the control is given that window's handle
    // for its messages.
    CreateRipControl();
    if (!CreateChildren()) {
        Destroy();
        return FALSE;
    }
    // Set last, so that it tells the destructor of a creation that went through to the end.
    m_bCreated = true;
    return TRUE;
}

void CMediaLibraryWnd::LoadAccelerators() {
    m_hAccelWindow = talmo::resources::LoadAcceleratorTable(168);
    m_hAccelList = talmo::resources::LoadAcceleratorTable(166);
    m_hAccelTree = talmo::resources::LoadAcceleratorTable(169);
    m_hAccelCommon = talmo::resources::LoadAcceleratorTable(167);
}

void CMediaLibraryWnd::CreateRipControl() {
    // A control that is not registered leaves the window without it, silently: the program's
    // installation registers its components, and no file of the system folder is run here.
    const bool created =
        m_ripCtrl.Create(
            ripControlClass,
            [this](int cdrom, int track, int percent) { OnCDRipProgress(cdrom, track, percent); },
            [this](int cdrom, int track, int status) { OnCDRipEnded(cdrom, track, status); }) !=
        FALSE;
    // Without a message window there is no handle to give; the control then stays created but
    // without an owner.
    if (!created || !m_hMessageWnd) return;
    try {
        m_ripCtrl.SethWndOwner(static_cast<LONG>(reinterpret_cast<LONG_PTR>(m_hMessageWnd)));
    } catch (const talmo::com::ComError&) {
        // The control then reports nothing; ripping fails at its first call.
    }
}

bool CMediaLibraryWnd::CreateChildren() {
    m_pTree = new CSkinTreeCtrl(m_app, *this, this);
    m_pTree->setObjectName(QStringLiteral("35003"));
    m_pList = new CSkinListCtrl(m_app, *this, this);
    m_pList->setObjectName(QStringLiteral("35003"));
    m_pTransferBar = new CTransferBar(m_app, *this, this);
    m_pTransferBar->setObjectName(QStringLiteral("35005"));
    m_pTransferBar->hide();
    // The edit is a member, not a heap object like the other children, so it is only attached here
    // and detached again in Destroy, not deleted.
    m_editSearch.setParent(this);
    m_editSearch.setObjectName(QStringLiteral("35004"));
    m_editSearch.setFrame(false);
    m_editSearch.show();
    // Only the Korean interface has the introduction page. With any other language the pointer
    // stays null, and the code that uses the browser tests for that. Its creation is the one step
    // here that can make the whole window fail.
    if (GetUILanguage() == u"kor") {
        m_pIntroBrowser = new CWebBrowser2(this);
        if (!m_pIntroBrowser->Create(kWindowClass, LoadResString(639).c_str(), 0x50000000u, RECT{},
                                     this, IDC_ML_INTRO_BROWSER)) {
            delete m_pIntroBrowser;
            m_pIntroBrowser = nullptr;
            return false;
        }
        m_pIntroBrowser->setObjectName(QStringLiteral("35007"));
        // The page start-up wrote from the bundle, by its path in the drive form.
        const std::u16string url = u"file://" + m_strIntroFolder + u"\\introduce.html";
        m_pIntroBrowser->Navigate(url.c_str(), nullptr, nullptr, nullptr, nullptr);
        // The browser stays at no size until RecalcLayout gives it the list pane in view 13.
        m_pIntroBrowser->setGeometry(0, 0, 0, 0);
    }
    return true;
}

// Runs after CreateChildren has made the children. The scroll bars exist before the tree is
// filled, and the library node is selected last, when the other nodes and playlists are in place.
void CMediaLibraryWnd::InitViews() {
    if (m_pList) m_pList->CreateScrollBars();
    if (m_pTree) {
        m_pTree->CreateScrollBars();
        BuildLibraryNodes();
        AddCDDriveNodes();
        AddIntroNode();
        RefreshLocalPlaylists();
        if (m_hLibraryNode) m_pTree->setCurrentIndex(m_hLibraryNode->index());
    }
    if (m_pTransferBar) m_pTransferBar->Refresh();
    ApplyFontsAndColors();
}

void CMediaLibraryWnd::Destroy() {
    // Deleting children and hiding the window can bring events back into this object. The flag
    // stops a second teardown, and closeEvent accepts a close as soon as it is set.
    if (m_bDestroying) return;
    m_bDestroying = true;
    // Whatever could call back into the window is stopped first: the adding worker, the timers and
    // the key filter. Only then do the list, the tree and the other children go, since those
    // callbacks use them.
    StopAddingFiles();
    StopMMTimer();
    m_timers->Kill(ML_TIMER_TOP_MENU);
    m_timers->Kill(ML_TIMER_TOOL_MENU);
    if (m_keyFilter && QApplication::instance())
        QApplication::instance()->removeEventFilter(m_keyFilter.get());
    m_keyFilter.reset();
    hide();
    // The rows are cleared while the list still exists; further down it is deleted.
    ClearList();
    m_backImage = QImage();
    m_ripCtrl.Destroy();
    delete m_pTree;
    // The pointers are set to null after each delete because the layout, the key handling and the
    // skin code test them before use.
    m_pTree = nullptr;
    delete m_pList;
    m_pList = nullptr;
    delete m_pTransferBar;
    m_pTransferBar = nullptr;
    delete m_pIntroBrowser;
    m_pIntroBrowser = nullptr;
    delete m_pDragFrame;
    m_pDragFrame = nullptr;
    // Detached, not deleted, as the edit is a member. RecalcLayout sees that it has no parent and
    // leaves it where it is.
    m_editSearch.setParent(nullptr);
    m_snapper.FreeArrays();
    m_arPlaylistNodes.clear();
    if (m_hMessageWnd) {
        // The user data is emptied before the handle goes, so nothing of this object hangs on the
        // window while DestroyWindow sends its last messages.
        SetWindowLongPtrW(m_hMessageWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hMessageWnd);
        m_hMessageWnd = nullptr;
    }
    m_bCreated = false;
}

// ---- The seam's window calls --------------------------------------------------------------------

void CMediaLibraryWnd::Show(bool show) {
    setVisible(show);
}

void CMediaLibraryWnd::Repaint() {
    // Painting is only queued, so several calls in a row end in one paint. Only the direct
    // children are asked; what they contain is their own matter.
    update();
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->update();
}

void CMediaLibraryWnd::GetWindowRect(RECT& rect) {
    rect = toRECT(frameGeometry());
}

void CMediaLibraryWnd::Raise() {
    raise();
    activateWindow();
}

void CMediaLibraryWnd::SetStayOnTop(bool onTop) {
    SetWindowStayOnTop(*this, onTop, m_region);
}

void CMediaLibraryWnd::RedrawStatusText() {
    if (!m_rcButtons[ML_ZONE_INFORMATION].isEmpty()) update(m_rcButtons[ML_ZONE_INFORMATION]);
}

void CMediaLibraryWnd::RedrawTransferBar() {
    if (m_pTransferBar) m_pTransferBar->Redraw();
}

LRESULT CMediaLibraryWnd::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND) {
        // The command is in the low word; for a WM_COMMAND from a control the high word carries a
        // notification code. PostCommand and the key tables call this method directly with the
        // same layout.
        const UINT id = static_cast<UINT>(wParam & 0xFFFF);
        // The hook sees the command first but cannot hold it back. Then the frame's commands have
        // their turn, and what they do not take goes to OnCommand.
        if (onCommand) onCommand(id);
        if (OnFrameCommand(id)) return 0;
        OnCommand(id);
        return 0;
    }
    if (msg == UWM_RIP_TRACK_ENCODED) {
        OnRipTrackEncoded(static_cast<int>(wParam));
        return 0;
    }
    bool handled = false;
    // A message that OnLibraryMessage does not mark as handled answers 0, whatever it returned.
    const LRESULT result = OnLibraryMessage(msg, wParam, lParam, handled);
    return handled ? result : 0;
}

CSongManager* CMediaLibraryWnd::GetSongModel() {
    // Null when there is no device client, or when its song manager is not a CSongManager. Callers
    // must test for it, as the ones here do.
    return m_app.m_deviceClient
               ? dynamic_cast<CSongManager*>(m_app.m_deviceClient->GetSongManager())
               : nullptr;
}

int CMediaLibraryWnd::HasPendingTransfers() {
    CSongManager* songs = GetSongModel();
    return songs ? songs->HasPendingTransfers() : 0;
}

int CMediaLibraryWnd::IsTransferRunning() {
    return m_app.m_deviceClient ? m_app.m_deviceClient->IsTransferRunning() : 0;
}

int CMediaLibraryWnd::GetRipDrive() {
    return m_app.m_audioEngine ? m_app.m_audioEngine->GetRipDrive() : -1;
}

RECT CMediaLibraryWnd::SnapRect() {
    RECT r;
    GetWindowRect(r);
    return r;
}

// ---- Skin ---------------------------------------------------------------------------------------

BOOL CMediaLibraryWnd::LoadLibrarySkin(const std::u16string& skinName) {
    // The periodic zone update rests while the pictures are exchanged. It starts again only at the
    // end, so after a failed load it stays off until a skin loads.
    StopMMTimer();
    const std::u16string folder = m_strSkinUnpackFolder + u"\\" + skinName;
    // The previous pictures go first; without a new medialibrary.bmp the window keeps none.
    m_app.m_bmpMediaLibrary = QImage();
    // Cleared until the new picture is in, which makes RecalcLayout return at once. A resize after
    // a failed load therefore does not compose a frame from a missing picture.
    m_bSkinLoaded = false;
    for (CSkinImageList& images : m_imgZones)
        images.Clear();
    std::optional<QImage> picture = LoadBitmapFile(folder + u"\\medialibrary.bmp");
    if (!picture) return FALSE;
    m_app.m_bmpMediaLibrary = std::move(*picture);
    m_bSkinLoaded = true;
    const COLORREF trans = m_app.m_skinMediaLibrary.ML_BODY.trans_color;
    // The results are not looked at: a skin that lacks one button picture still loads, and only
    // the main picture decides between TRUE and FALSE.
    for (int zone : {5, 10, 11, 12, 13, 14, 16, 15, 17})
        LoadButtonImages(folder, zone, trans);

    OPTION_INFO& o = m_app.m_option;
    const auto& body = m_app.m_skinMediaLibrary.ML_BODY;
    // Only a requested reset with no stored size places the window anew: player and library side
    // by side, centred as a pair, the library as high as the player. On a 1920 by 1080 screen,
    // with a player of 300 by 400 and a library 500 wide, x0 is 560 and y0 340, giving {860, 340,
    // 1360, 740}.
    if (g_bResetRequested && (Width(o.m_rcMediaLibrary) == 0 || Height(o.m_rcMediaLibrary) == 0)) {
        o.m_bMediaLibraryShow = 1;
        QScreen* s = QGuiApplication::primaryScreen();
        const QSize screenSize = s ? s->geometry().size() : QSize(1024, 768);
        const RECT& P = m_app.m_skinMain.MAIN_BODY.rect_default;
        const RECT& L = body.rect_default;
        const int x0 = static_cast<int>((screenSize.width() - Width(P) - Width(L)) * 0.5);
        const int y0 = static_cast<int>((screenSize.height() - Height(P)) * 0.5);
        o.m_rcMediaLibrary = {x0 + Width(P), y0, x0 + Width(P) + Width(L), y0 + Height(P)};
    }
    RECT& r = o.m_rcMediaLibrary;
    // The stored rectangle grows to the skin's least size before it is fitted to the screen: with
    // a least width of 600, left 100 and right 400 become 100 and 700.
    r.right = std::max<LONG>(r.right, r.left + Width(body.rect_ml));
    r.bottom = std::max<LONG>(r.bottom, r.top + Height(body.rect_ml));
    r = FitRectToScreen(r);
    setGeometry(r.left, r.top, Width(r), Height(r));
    if (m_pTransferBar) m_pTransferBar->LoadSkinFolder(folder);
    // setGeometry brings a resizeEvent only when the size changes. A new skin at the same size
    // still needs its frame composed, hence the explicit call, made after the transfer strip has
    // loaded its own pictures.
    RecalcLayout();
    StartMMTimer(800);
    update();
    return TRUE;
}

BOOL CMediaLibraryWnd::LoadButtonImages(const std::u16string& folder, int zone,
                                        COLORREF transparent) {
    const char16_t* file = nullptr;
    switch (zone) {
        case 5:
            file = u"btn_ml_close.bmp";
            break;
        case 10:
            file = u"btn_ml_search.bmp";
            break;
        case 11:
            file = u"btn_ml_play.bmp";
            break;
        case 12:
            file = u"btn_ml_add.bmp";
            break;
        case 13:
            file = u"btn_ml_playlist.bmp";
            break;
        case 14:
            file = u"btn_ml_clear.bmp";
            break;
        case 15:
            file = u"btn_ml_encoding.bmp";
            break;
        case 16:
            file = u"btn_ml_transfer.bmp";
            break;
        case 17:
            file = u"btn_ml_musicid.bmp";
            break;
        default:
            return FALSE;
    }
    // A COLORREF has red in its low byte and a QRgb has it in the third, so the channels are taken
    // apart: 0x000080FF (red 255, green 128, blue 0) becomes 0xFF8000. qRgb sets the alpha byte to
    // 255, and the final mask clears it again.
    const QRgb mask =
        qRgb(transparent & 0xFF, (transparent >> 8) & 0xFF, (transparent >> 16) & 0xFF) & 0xFFFFFF;
    return m_imgZones[zone].LoadCount(folder + u"\\" + file, 4, mask) ? TRUE : FALSE;
}

void CMediaLibraryWnd::ApplyFontsAndColors() {
    const SKIN_ELEMENT_INFO& e = m_app.m_skinElements;
    m_fontList = m_app.m_fonts[4];
    m_fontTree = m_app.m_fonts[5];
    m_fontSearch = m_app.m_fonts[7];
    if (m_pList) {
        m_pList->setFont(m_fontList);
        // The present palette is copied, two roles are changed and it is set back, so the colours
        // for the other roles stay as they were. The tree and the search edit are treated the same
        // way.
        QPalette p = m_pList->palette();
        p.setColor(QPalette::Base, colourOf(e.LIST_ELEMENT.bk_color));
        p.setColor(QPalette::Text, colourOf(e.LIST_ELEMENT.text_color));
        m_pList->setPalette(p);
    }
    if (m_pTree) {
        m_pTree->setFont(m_fontTree);
        QPalette p = m_pTree->palette();
        p.setColor(QPalette::Base, colourOf(e.TREE_ELEMENT.bk_color));
        p.setColor(QPalette::Text, colourOf(e.TREE_ELEMENT.tree_local_color));
        m_pTree->setPalette(p);
    }
    m_editSearch.setFont(m_fontSearch);
    QPalette p = m_editSearch.palette();
    p.setColor(QPalette::Base, colourOf(e.SEARCH_ELEMENT.bk_color));
    p.setColor(QPalette::Text, colourOf(e.SEARCH_ELEMENT.text_color));
    m_editSearch.setPalette(p);
}

// ---- Layout -------------------------------------------------------------------------------------

void CMediaLibraryWnd::RecalcLayout() {
    // A resizeEvent can arrive before the first skin is loaded; then there is nothing to compose.
    // Otherwise each run starts afresh from the skin's rectangles, because the anchoring below
    // adds the full difference to them and would add up if it were applied to the places of the
    // last run.
    if (!m_bSkinLoaded) return;
    const SKIN_ML_INFO& ml = m_app.m_skinMediaLibrary;
    const auto& sk = ml.ML_SKIN_RECT;
    const auto& ctl = ml.ML_CTRL_RECT;
    const auto& bars = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
    const QImage& pic = m_app.m_bmpMediaLibrary;
    const int W = width(), H = height();
    // How much larger the window is than the skin's own size. With a skin 600 wide and a window of
    // 750, dW is 150 and a right-anchored zone at x 560 goes to 710; a left-anchored one stays.
    const int dW = W - Width(ml.ML_BODY.rect_ml), dH = H - Height(ml.ML_BODY.rect_ml);
    auto rightAnchored = [dW](QRect r) { return r.isNull() ? r : r.translated(dW, 0); };
    auto bottomAnchored = [dH](QRect r) { return r.isNull() ? r : r.translated(0, dH); };

    // 1. The back buffer, 10 pixels larger than the client area.
    m_backImage = QImage(W + 10, H + 10, QImage::Format_RGB32);
    // 2. The zones the skin places.
    m_rcButtons.fill(QRect());
    m_rcButtons[ML_ZONE_CLOSE] = toQRect(ctl.close);
    m_rcButtons[ML_ZONE_SIZE] = toQRect(ctl.size);
    m_rcButtons[ML_ZONE_SEARCH_RANGE] = toQRect(ctl.searchrange);
    m_rcButtons[ML_ZONE_SEARCH] = toQRect(ctl.search);
    m_rcButtons[ML_ZONE_PLAY] = toQRect(ctl.play);
    m_rcButtons[ML_ZONE_ADD] = toQRect(ctl.add);
    m_rcButtons[ML_ZONE_NEW_PLAYLIST] = toQRect(ctl.new_playlist);
    m_rcButtons[ML_ZONE_CLEAR] = toQRect(ctl.clear);
    m_rcButtons[ML_ZONE_ENCODING] = toQRect(ctl.encoding);
    m_rcButtons[ML_ZONE_TRANSFER] = toQRect(ctl.transfer);
    m_rcButtons[ML_ZONE_MUSICID] = toQRect(ctl.musicid);
    m_rcButtons[ML_ZONE_INFORMATION] = toQRect(ctl.information);
    m_rcUpperBorder = toQRect(ctl.upper_border);
    m_rcBottomLeftBorder = toQRect(ctl.bottom_left_border);
    m_rcBottomRightBorder = toQRect(ctl.bottom_right_border);

    // 3. White under everything.
    m_backImage.fill(Qt::white);
    // Paints into the back buffer, not the screen; paintEvent later copies from it. It must be
    // ended before the buffer is read for the window's shape.
    QPainter p(&m_backImage);
    auto piece = [&](const RECT& r, int x, int y) { skindraw::DrawPiece(p, pic, r, x, y); };
    // Repeats a piece in steps of its own size while the position is at most `last` (a piece
    // of no size is not repeated).
    auto tileDown = [&](const RECT& r, int x, int from, int last) {
        const int step = Height(r);
        if (step <= 0) return;
        for (int y = from; y <= last; y += step)
            piece(r, x, y);
    };
    auto tileRight = [&](const RECT& r, int y, int from, int last) {
        const int step = Width(r);
        if (step <= 0) return;
        for (int x = from; x <= last; x += step)
            piece(r, x, y);
    };

    // 4. Edges, then corners.
    tileDown(sk.mlLT, 0, Height(sk.mlUL), H - Height(sk.mlBL));
    tileDown(sk.mlRT, W - Width(sk.mlRT), Height(sk.mlUR), H - Height(sk.mlBR));
    tileRight(sk.mlUT, 0, Width(sk.mlUT), W - Width(sk.mlUR));
    tileRight(sk.mlBT, H - Height(sk.mlBT), Width(sk.mlBT), W - Width(sk.mlBR));
    // The corners follow the edges because the last tile may run into them. With a height of 300,
    // corners of 20 and a tile of 30, the tiles start at 20, 50 and so on up to 260; the last ends
    // at 290, and the corner drawn at 280 covers the overlap.
    piece(sk.mlUL, 0, 0);
    piece(sk.mlUR, W - Width(sk.mlUR), 0);
    piece(sk.mlBL, 0, H - Height(sk.mlBL));
    piece(sk.mlBR, W - Width(sk.mlBR), H - Height(sk.mlBR));

    // 5. The body.
    m_rcBody = edges(Width(sk.mlLT), Height(sk.mlUT), W - Width(sk.mlRT), H - Height(sk.mlBT));
    // The excluded right and bottom edges are worked out from position and size, since QRect's own
    // right() and bottom() are one less.
    const int bodyLeft = m_rcBody.left(), bodyTop = m_rcBody.top();
    const int bodyRight = bodyLeft + m_rcBody.width(), bodyBottom = bodyTop + m_rcBody.height();

    // 6. The splitter: a stored place left of the left edge is replaced by a third of the width;
    // the list pane keeps at least 180 pixels.
    int s = m_app.m_option.m_nMediaLibrarySplitter;
    if (s < Width(sk.mlLT)) s = static_cast<int>(W * (1.0 / 3.0));
    const int splitterWidth = Width(bars.spliter_v_tile);
    // With a window of 900, a right border of 10 and a splitter of 5, the splitter may stand at
    // 705 at most. A stored 0 would first become 300, a third of the width, and stay there.
    const int rightmost = W - Width(sk.mlRT) - splitterWidth - 180;
    if (s > rightmost) s = rightmost;
    // The corrected place is written back to the options. Narrowing the window can therefore move
    // the splitter for good: widening it again does not restore the old place.
    m_app.m_option.m_nMediaLibrarySplitter = s;
    m_rcButtons[ML_ZONE_SPLITTER] = edges(s, bodyTop, s + splitterWidth, bodyBottom);

    // 7. The tree header and the two panes.
    {
        // A tile is drawn only while it ends left of the splitter. The end caps come afterwards
        // and cover the start and the remaining gap.
        const int step = Width(sk.mlHTT);
        if (step > 0)
            for (int x = bodyLeft; x < s - step; x += step)
                piece(sk.mlHTT, x, bodyTop);
    }
    piece(sk.mlHTL, bodyLeft, bodyTop);
    piece(sk.mlHTR, s - Width(sk.mlHTR), bodyTop);
    // The tree control starts below this header in step 17, while the tree pane includes the
    // header.
    m_rcTreeHeader = edges(bodyLeft, bodyTop, s, bodyTop + Height(sk.mlHTT));
    m_rcTreePane = edges(bodyLeft, bodyTop, s, bodyBottom);
    m_rcListPane = edges(s + splitterWidth, bodyTop, bodyRight, bodyBottom);

    // 8. Pane caps.
    piece(sk.mlLU, 0, bodyTop);
    piece(sk.mlLB, 0, bodyBottom - Height(sk.mlLB));
    piece(sk.mlRU, bodyRight, bodyTop);
    piece(sk.mlRB, bodyRight, bodyBottom - Height(sk.mlRB));

    // 9. Decorations.
    piece(sk.mlULB, m_rcUpperBorder.left(), m_rcUpperBorder.top());
    // The two lower borders are moved before they are drawn, and the moved rectangles are kept.
    m_rcBottomLeftBorder = bottomAnchored(m_rcBottomLeftBorder);
    piece(sk.mlBLB, m_rcBottomLeftBorder.left(), m_rcBottomLeftBorder.top());
    m_rcBottomRightBorder = bottomAnchored(rightAnchored(m_rcBottomRightBorder));
    piece(sk.mlBRB, m_rcBottomRightBorder.left(), m_rcBottomRightBorder.top());

    // 10. The information zone stretches with the width; the search button is right-anchored.
    QRect& info = m_rcButtons[ML_ZONE_INFORMATION];
    // Moves down with the height and gets wider by dW; its left edge stays where the skin puts it.
    if (!info.isNull()) info = bottomAnchored(info).adjusted(0, 0, dW, 0);
    // This has to happen before step 12, which ends the search edit's frame 5 pixels left of this
    // button.
    m_rcButtons[ML_ZONE_SEARCH] = rightAnchored(m_rcButtons[ML_ZONE_SEARCH]);

    // 11. The search-range box: its middle is always 70 pixels wide.
    const int rangeLeft = ctl.searchrange.left, rangeTop = ctl.searchrange.top;
    piece(sk.mlSTL, rangeLeft, rangeTop);
    // With the box at 10, a cap of 4 and a tile 1 wide, the tiles stand at 14 to 83, which is 70
    // pixels, and the right cap follows at 84.
    tileRight(sk.mlSTT, rangeTop, rangeLeft + Width(sk.mlSTL),
              rangeLeft + Width(sk.mlSTL) + 70 - Width(sk.mlSTT));
    piece(sk.mlSTR, rangeLeft + Width(sk.mlSTL) + 70, rangeTop);
    m_rcButtons[ML_ZONE_SEARCH_RANGE] =
        edges(rangeLeft, rangeTop, rangeLeft + Width(sk.mlSTL) + 70 + Width(sk.mlSTR),
              ctl.searchrange.bottom);

    // 12. The search edit's frame between the box and the search button.
    const int range8Right =
        m_rcButtons[ML_ZONE_SEARCH_RANGE].left() + m_rcButtons[ML_ZONE_SEARCH_RANGE].width();
    const int searchLeft = m_rcButtons[ML_ZONE_SEARCH].left();
    const int editLeft = range8Right + 5;
    piece(sk.mlETL, editLeft, rangeTop);
    tileRight(sk.mlETT, rangeTop, editLeft + Width(sk.mlETL), searchLeft - 5 - Width(sk.mlETT));
    piece(sk.mlETR, searchLeft - 5 - Width(sk.mlETR), rangeTop);
    // `editpoint` is used here as two heights, not as a point: its x is the top of the edit zone
    // and its y the bottom.
    m_rcButtons[ML_ZONE_SEARCH_EDIT] = edges(editLeft + Width(sk.mlETL), ctl.editpoint.x,
                                             searchLeft - 5 - Width(sk.mlETR), ctl.editpoint.y);

    // 13. The top buttons, measured from their captions with the language's spacing.
    const POINT points[5] = {ctl.menu_file, ctl.menu_play, ctl.menu_view, ctl.menu_option,
                             ctl.menu_help};
    const int gap = m_app.m_skinElements.menu_title_margin;
    const int buttonsBottom = ctl.menu_file.y + Height(sk.mlMFT);
    int previousRight = 0;
    // Only the first button's x comes from the skin; the others follow the right edge of the one
    // before. With x 20, caps of 4, a caption of 30 and a gap of 10, the first zone is 16 to 54
    // and the second starts at 54 + 10 - 4 = 60. The tops are each button's own, while the bottom
    // is the first one's for the whole row.
    for (int i = 0; i < 5; ++i) {
        const int w = GetTextExtentSize(this, m_app.m_fonts[0], LoadResString(107 + i)).cx;
        QRect& zone = m_rcButtons[ML_ZONE_MENU_FILE + i];
        if (i == 0)
            zone = edges(ctl.menu_file.x - Width(sk.mlMFL), ctl.menu_file.y,
                         ctl.menu_file.x + Width(sk.mlMFR) + w, buttonsBottom);
        else
            zone = edges(previousRight + gap - Width(sk.mlMFL), points[i].y,
                         previousRight + gap + Width(sk.mlMFR) + w, buttonsBottom);
        previousRight = zone.left() + zone.width();
    }

    // 14. The image buttons' anchoring.
    m_rcButtons[ML_ZONE_CLOSE] = rightAnchored(m_rcButtons[ML_ZONE_CLOSE]);
    m_rcButtons[ML_ZONE_SIZE] = bottomAnchored(rightAnchored(m_rcButtons[ML_ZONE_SIZE]));
    // These loops count through the zone numbers, so the buttons from play to clear and from
    // encoding to music ID must stay consecutive in the enumeration.
    for (int zone = ML_ZONE_PLAY; zone <= ML_ZONE_CLEAR; ++zone)
        m_rcButtons[zone] = bottomAnchored(m_rcButtons[zone]);
    for (int zone = ML_ZONE_ENCODING; zone <= ML_ZONE_MUSICID; ++zone)
        m_rcButtons[zone] = bottomAnchored(rightAnchored(m_rcButtons[zone]));

    // 15. The resize edges, 5 pixels wide.
    m_rcEdges[0] = QRect(0, 0, 5, H);
    // The order left, top, right, bottom matters: the index becomes the drag kind in BeginResize,
    // and odd numbers are the edges that move up or down. Where two edges overlap in a corner the
    // lower index is taken.
    m_rcEdges[1] = QRect(0, 0, W, 5);
    m_rcEdges[2] = QRect(W - 5, 0, 5, H);
    m_rcEdges[3] = QRect(0, H - 5, W, 5);
    // The painter must let go of the image before BitmapToRegion reads it.
    p.end();

    // 16. The window's shape: every pixel of the composed frame but the transparent colour.
    if (std::optional<QRegion> region =
            BitmapToRegion(m_backImage, W, H, ml.ML_BODY.trans_color, 0)) {
        // When no region results, the mask of the last layout stays in force. The 10 spare pixels
        // of the back buffer do not count, as W and H are the window's own size.
        m_region = std::move(*region);
        setMask(m_region);
    }
    long long area = 0;
    for (const QRect& r : m_region)
        area += static_cast<long long>(r.width()) * r.height();
    // The shape on screen, for users reporting a drawing problem and for tests.
    ShellTrace("Library region " + std::to_string(W) + "x" + std::to_string(H) + " " +
               std::to_string(area));

    // 17. The tree below its header, with room for its bars.
    const int vbar = Width(bars.tile_vert), hbar = Height(bars.tile_horz);
    if (m_pTree) {
        const int x = m_rcTreePane.left(), y = m_rcTreePane.top() + m_rcTreeHeader.height();
        m_pTree->setGeometry(x, y,
                             std::max(0, m_rcTreePane.left() + m_rcTreePane.width() - vbar - x),
                             std::max(0, m_rcTreePane.top() + m_rcTreePane.height() - hbar - y));
        m_pTree->PositionScrollBars();
        m_pTree->UpdateScrollBarsAndRedraw();
    }
    // 18. The list, and the transfer strip under it in the views that show it.
    if (m_pList) {
        // The strip learns the view before it is placed and shown below.
        if (m_pTransferBar) m_pTransferBar->SetViewType(m_nViewType);
        const int v = m_nViewType;
        // View 7 has the strip only while a player is connected. Views 11 and 13 have none, so
        // there the list takes the whole height.
        const bool withStrip =
            (v >= 1 && v <= 6) || v == 8 || v == 9 || v == 10 || v == 12 ||
            (v == 7 && m_app.m_deviceClient && m_app.m_deviceClient->IsAnyConnected() == 1);
        PlaceList(withStrip);
        if (withStrip) {
            m_pList->UpdateScrollBarsAndRedraw();
            if (m_pTransferBar) {
                m_pTransferBar->show();
                m_pTransferBar->update();
            }
        } else if (v == 13 && m_pIntroBrowser && GetUILanguage() == u"kor") {
            m_pIntroBrowser->setGeometry(m_rcListPane);
        }
    }
    // 19. The search edit inside its zone.
    if (m_editSearch.parentWidget())
        m_editSearch.setGeometry(m_rcButtons[ML_ZONE_SEARCH_EDIT].adjusted(2, 2, -2, -2));
}

// The list fills its pane but for the room of its own scroll bars, and of the transfer strip
// under it when that shows; every view switch places it the same way as a new layout does.
void CMediaLibraryWnd::PlaceList(bool withStrip) {
    // There is no pane before the first layout; a view switch that early places nothing, and
    // RecalcLayout does it later.
    if (!m_pList || !m_rcListPane.isValid()) return;
    const auto& bars = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
    const int vbar = Width(bars.tile_vert), hbar = Height(bars.tile_horz);
    const QRect& pane = m_rcListPane;
    // With a pane of 400 by 300, bars of 16 and a strip of 24, the list gets 384 by 260, its
    // horizontal bar the next 16 rows, and the strip starts 276 below the pane's top with the full
    // width of 400.
    const int strip = withStrip ? Height(m_app.m_skinMediaLibrary.ML_SKIN_RECT.msTTT) : 0;
    m_pList->setGeometry(pane.left(), pane.top(), std::max(0, pane.width() - vbar),
                         std::max(0, pane.height() - strip - hbar));
    m_pList->PositionScrollBars();
    if (withStrip && m_pTransferBar)
        m_pTransferBar->setGeometry(pane.left(), pane.top() + pane.height() - strip, pane.width(),
                                    strip);
}

QSize CMediaLibraryWnd::MinTrackSize() const {
    const RECT& r = m_app.m_skinMediaLibrary.ML_BODY.rect_ml;
    return QSize(Width(r), Height(r));
}

// ---- Painting -----------------------------------------------------------------------------------

void CMediaLibraryWnd::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setClipRegion(event->region());
    // Needed because Qt does not erase this window: what neither the bands nor the buttons cover
    // would otherwise keep old pixels.
    p.fillRect(rect(), palette().window());
    if (!m_backImage.isNull()) {
        // Only the frame is copied from the back buffer: the strips above, below, left and right
        // of the body, and the tree header. The remaining body belongs to the tree, the list and
        // the splitter.
        const int W = width(), H = height();
        const QRect& body = m_rcBody;
        const QRect bands[] = {
            QRect(0, 0, W, body.top()),
            m_rcTreeHeader,
            QRect(0, body.top() + body.height(), W, H - body.top() - body.height()),
            QRect(0, body.top(), body.left(), body.height()),
            QRect(body.left() + body.width(), body.top(), W - body.left() - body.width(),
                  body.height()),
        };
        for (const QRect& band : bands)
            if (!band.isEmpty()) p.drawImage(band.topLeft(), m_backImage, band);
    }
    // The buttons are first drawn in the normal state, then the pressed one or, failing that, the
    // hovered one is drawn over it. A press thus hides any hover, and at most one button stands
    // out.
    for (int zone = 0; zone < ML_ZONE_COUNT; ++zone)
        DrawZoneButton(p, zone, 0);
    if (m_nPressedZone >= 0 && m_nPressedZone < ML_ZONE_COUNT) {
        DrawZoneButton(p, m_nPressedZone, 2);
    } else if (m_nHoverZone >= 0 && m_nHoverZone < ML_ZONE_COUNT) {
        if (m_nPrevHoverZone >= 0 && m_nPrevHoverZone < ML_ZONE_COUNT)
            DrawZoneButton(p, m_nPrevHoverZone, 0);
        DrawZoneButton(p, m_nHoverZone, 1);
    }
    DrawSearchRangeText(p);
    DrawSplitter(p);
    DrawTreeHeaderText(p);
    DrawStatusText(p);
}

void CMediaLibraryWnd::DrawSearchRangeText(QPainter& p) {
    const QRect& zone = m_rcButtons[ML_ZONE_SEARCH_RANGE];
    if (zone.isEmpty()) return;
    // The numbers match the cases of RunSearch: 1 title, 2 artist, 3 album. Another value leaves
    // the box empty here, while RunSearch treats it as a search in everything.
    UINT id = 0;
    switch (m_app.m_option.m_nSearchType) {
        case 0:
            id = 150;
            break;
        case 1:
            id = 114;
            break;
        case 2:
            id = 116;
            break;
        case 3:
            id = 117;
            break;
        default:
            break;
    }
    const auto& sk = m_app.m_skinMediaLibrary.ML_SKIN_RECT;
    const auto& e = m_app.m_skinElements.SEARCH_ELEMENT;
    // The text stays between the end caps, so its opaque background does not paint over them.
    const QRect r = zone.adjusted(Width(sk.mlSTL), 0, -Width(sk.mlSTR), 0);
    p.save();
    p.setFont(m_app.m_fonts[7]);
    p.setPen(colourOf(e.text_color));
    p.setBackground(colourOf(e.bk_color));
    p.setBackgroundMode(Qt::OpaqueMode);
    const QString text = id ? QString::fromStdU16String(LoadResString(id)) : QString();
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine,
               QFontMetrics(p.font()).elidedText(text, Qt::ElideRight, r.width()));
    p.restore();
}

void CMediaLibraryWnd::DrawSplitter(QPainter& p) {
    const QRect& zone = m_rcButtons[ML_ZONE_SPLITTER];
    if (zone.isEmpty() || m_app.m_bmpScrollbar.isNull()) return;
    const auto& bars = m_app.m_skinElements.SCROLLBAR_CTRL_RECT;
    const QImage& pic = m_app.m_bmpScrollbar;
    const int top = zone.top(), bottom = zone.top() + zone.height();
    p.save();
    // The tile loop may go past the zone's end, and the clip cuts that off. It is intersected so
    // that the region paintEvent set still holds.
    p.setClipRect(zone, Qt::IntersectClip);
    if (const int step = Height(bars.spliter_v_tile); step > 0)
        for (int y = top; y <= bottom; y += step)
            skindraw::DrawPiece(p, pic, bars.spliter_v_tile, zone.left(), y);
    // The centre piece sits in the middle of the zone.
    const int h = Height(bars.spliter_v_center);
    // Drawn over the tiles: in a zone 400 high a centre piece of 40 starts 180 below the top. The
    // end pieces come last and win where the pieces overlap.
    skindraw::DrawPiece(p, pic, bars.spliter_v_center, zone.left(), top + (zone.height() - h) / 2);
    skindraw::DrawPiece(p, pic, bars.spliter_v_upper, zone.left(), top);
    skindraw::DrawPiece(p, pic, bars.spliter_v_bottom, zone.left(),
                        bottom - Height(bars.spliter_v_bottom));
    p.restore();
}

void CMediaLibraryWnd::DrawTreeHeaderText(QPainter& p) {
    if (m_rcTreeHeader.isEmpty()) return;
    p.save();
    p.setFont(m_app.m_fonts[2]);
    p.setPen(colourOf(m_app.m_skinElements.HEADER_ELEMENT.library_color));
    const QString text = QString::fromStdU16String(LoadResString(412));
    p.drawText(m_rcTreeHeader, Qt::AlignCenter | Qt::TextSingleLine,
               QFontMetrics(p.font()).elidedText(text, Qt::ElideRight, m_rcTreeHeader.width()));
    p.restore();
}

int CMediaLibraryWnd::DrawStatusText(QPainter& p) {
    const QRect& zone = m_rcButtons[ML_ZONE_INFORMATION];
    if (zone.width() <= 0) return zone.width();
    const auto& e = m_app.m_skinElements.INFORMATION_ELEMENT;
    p.save();
    p.setFont(m_app.m_fonts[11]);
    const QString text = QFontMetrics(p.font()).elidedText(
        QString::fromStdU16String(m_app.GetStatusText()), Qt::ElideRight, zone.width());
    // The shadow goes first, one pixel up and to the left, so that the text itself lies on top of
    // it.
    if (e.shadow == 1) {
        p.setPen(colourOf(e.shadow_color));
        p.drawText(zone.translated(-1, -1), Qt::AlignCenter | Qt::TextSingleLine, text);
    }
    p.setPen(colourOf(e.text_color));
    p.drawText(zone, Qt::AlignCenter | Qt::TextSingleLine, text);
    p.restore();
    return zone.width();
}

// ---- Zones --------------------------------------------------------------------------------------

void CMediaLibraryWnd::InvalidateZone(int zone) {
    // A number outside the range, such as -1 for no zone, and a zone without an area are ignored,
    // so callers need not test the old and new zone first.
    if (zone >= 0 && zone < ML_ZONE_COUNT && !m_rcButtons[zone].isEmpty())
        update(m_rcButtons[zone]);
}

void CMediaLibraryWnd::SetPressedZone(int zone) {
    m_nPressedZone = zone;
    if (zone != -1) InvalidateZone(zone);
}

void CMediaLibraryWnd::SetHoverZone(int zone) {
    // The zone being left is remembered so that both areas are repainted; otherwise its hover
    // image would stay on screen.
    m_nPrevHoverZone = m_nHoverZone;
    m_nHoverZone = zone;
    InvalidateZone(m_nPrevHoverZone);
    InvalidateZone(m_nHoverZone);
}

void CMediaLibraryWnd::ClearPressedZone() {
    // The number is copied before it is cleared, since the repaint request still needs it.
    const int pressed = m_nPressedZone;
    m_nPressedZone = -1;
    InvalidateZone(pressed);
}

// ---- Mouse --------------------------------------------------------------------------------------

void CMediaLibraryWnd::BeginResize(int kind, const QPoint& point, int cursor) {
    // Kinds 0 to 3 are the indexes of m_rcEdges and 4 is the size corner. During the drag just a
    // frame is moved; the window keeps its geometry until OnLButtonUp applies the last one.
    m_nDragKind = kind;
    m_ptResizeStart = point;
    m_bResizing = 1;
    grabMouse();
    const QRect client(mapToGlobal(QPoint(0, 0)), size());
    m_snapper.SetResizeRect(toRECT(client));
    ShowDragFrame(client);
    // Starts as the present rectangle, so a press and release without a move leaves the window as
    // it is.
    m_rcResizeFrame = client;
    m_app.SetAppCursor(cursor);
}

void CMediaLibraryWnd::ShowDragFrame(const QRect& screenRect) {
    // Made without a parent, so it is a window of its own and can extend past the library while it
    // is being enlarged. It is made once, then reused, and deleted in Destroy.
    if (!m_pDragFrame) m_pDragFrame = new QRubberBand(QRubberBand::Rectangle);
    m_pDragFrame->setGeometry(screenRect);
    m_pDragFrame->show();
}

void CMediaLibraryWnd::HideDragFrame() {
    if (m_pDragFrame) m_pDragFrame->hide();
}

void CMediaLibraryWnd::OnLButtonDown(const QPoint& point) {
    setFocus();
    std::vector<ISnapWindow*> others;
    // The wrapper is a member because the snapper gets a bare pointer to it that has to hold for
    // the whole drag. It is made anew at each press, since the player's widget may have changed.
    m_playerSnap.reset();
    if (QWidget* player = playerWidget ? playerWidget() : nullptr) {
        m_playerSnap = std::make_unique<WidgetSnapWindow>(*player);
        others.push_back(m_playerSnap.get());
    }
    m_snapper.SetWindows(this, others);
    if (m_nPressedZone == -1) {
        // Zones come before the edges, so a button that reaches into the 5-pixel border can still
        // be pressed. Where zones overlap, the lowest number is taken.
        for (int zone = 0; zone < ML_ZONE_COUNT; ++zone) {
            if (!m_rcButtons[zone].contains(point)) continue;
            if (zone == ML_ZONE_SIZE) {
                BeginResize(4, point, 1);
                return;
            }
            if (zone == ML_ZONE_SPLITTER) {
                m_ptSplitterStart = point;
                m_bSplitterDragging = 1;
                grabMouse();
                m_rcSplitterFrame =
                    QRect(mapToGlobal(m_rcButtons[zone].topLeft()), m_rcButtons[zone].size());
                ShowDragFrame(m_rcSplitterFrame);
                m_app.SetAppCursor(3);
                return;
            }
            // The status text is not a button: a press on it falls through to the edges and then
            // to dragging the window.
            if (zone == ML_ZONE_INFORMATION) break;
            SetPressedZone(zone);
            return;
        }
    }
    // Marks a press on the bare frame, during which OnMouseMove gives no zone a hover. OnLButtonUp
    // sets it back to -1.
    m_nPressedZone = ML_ZONE_OUTSIDE;
    for (int edge = 0; edge < 4; ++edge)
        if (m_rcEdges[edge].contains(point)) {
            BeginResize(edge, point, edge == 1 || edge == 3 ? 2 : 3);
            return;
        }
    m_snapper.BeginDrag(this, point.x(), point.y(), QCursor::pos());
}

QRect CMediaLibraryWnd::ResizeFrameFor(const QPoint& point) const {
    const QSize min = MinTrackSize();
    const int W = width(), H = height();
    const int dx = point.x() - m_ptResizeStart.x(), dy = point.y() - m_ptResizeStart.y();
    // Worked out in window coordinates, which hold because the window stands still during the
    // drag. The side opposite the dragged one stays put at the least size: with a width of 600, a
    // minimum of 500 and the left edge dragged 150 to the right, l stops at 100 and the width at
    // 500.
    int l = 0, t = 0, r = W, b = H;
    switch (m_nDragKind) {
        case 0:
            l = std::min(dx, W - min.width());
            b = std::max(H, min.height());
            break;
        case 1:
            t = std::min(dy, H - min.height());
            r = std::max(W, min.width());
            break;
        case 2:
            r = std::max(W + dx, min.width());
            b = std::max(H, min.height());
            break;
        case 3:
            r = std::max(W, min.width());
            b = std::max(H + dy, min.height());
            break;
        default:
            r = std::max(W + dx, min.width());
            b = std::max(H + dy, min.height());
            break;
    }
    const QPoint origin = mapToGlobal(QPoint(0, 0));
    return edges(l, t, r, b).translated(origin);
}

int CMediaLibraryWnd::SplitterDelta(const QPoint& point) const {
    // Positive means the splitter moves left. From a press at 300 to a mouse at 250 the result is
    // 50, and the callers subtract it from the splitter's place.
    int d = m_ptSplitterStart.x() - point.x();
    // The tree keeps 120 pixels and the list 180. With a tree pane of 200 and a list pane of 400
    // the result lies between -220 and 80. When both cannot be met, the list's limit, applied
    // last, wins.
    d = std::min(d, m_rcTreePane.width() - 120);
    d = std::max(d, 180 - m_rcListPane.width());
    return d;
}

void CMediaLibraryWnd::OnMouseMove(const QPoint& point) {
    m_bTopMenuOpen = 0;
    m_bToolMenuOpen = 0;
    if (m_bResizing) {
        RECT r = toRECT(ResizeFrameFor(point));
        // The snapper may change the rectangle in place, so the snapped one is kept for the
        // release and shown.
        m_snapper.SnapResizeRect(r);
        m_rcResizeFrame = toQRect(r);
        ShowDragFrame(m_rcResizeFrame);
        // The tree's timed repaint stays off during a drag of the size or the splitter;
        // OnLButtonUp turns it on again.
        if (m_pTree) m_pTree->EnableTimedRepaint(0);
        return;
    }
    if (m_bSplitterDragging) {
        const int d = SplitterDelta(point);
        const QRect& zone = m_rcButtons[ML_ZONE_SPLITTER];
        m_rcSplitterFrame = QRect(mapToGlobal(zone.topLeft()), zone.size()).translated(-d, 0);
        ShowDragFrame(m_rcSplitterFrame);
        if (m_pTree) m_pTree->EnableTimedRepaint(0);
        return;
    }
    if (m_nPressedZone != ML_ZONE_OUTSIDE) {
        for (int edge = 0; edge < 4; ++edge)
            if (m_rcEdges[edge].contains(point)) {
                if (m_rcButtons[ML_ZONE_SIZE].contains(point))
                    m_app.SetAppCursor(1);
                else
                    m_app.SetAppCursor(edge == 1 || edge == 3 ? 2 : 3);
                break;
            }
        if (m_rcButtons[ML_ZONE_SPLITTER].contains(point)) m_app.SetAppCursor(3);
        if (m_rcButtons[ML_ZONE_SIZE].contains(point)) m_app.SetAppCursor(1);
        for (int zone = 0; zone < ML_ZONE_COUNT; ++zone) {
            if (!m_rcButtons[zone].contains(point)) continue;
            // While a button is held the hover stays as it was, so a press dragged across other
            // buttons does not light them up.
            if (m_nPressedZone == -1) {
                if (zone != m_nHoverZone) SetHoverZone(zone);
                m_app.SetAppCursor(zone == ML_ZONE_INFORMATION ? 0 : 4);
            }
            return;
        }
    }
    // Both zones are repainted while their numbers are still known; setting them to -1 first would
    // leave the hover image standing.
    if (m_nHoverZone != -1 || m_nPrevHoverZone != -1) {
        InvalidateZone(m_nHoverZone);
        InvalidateZone(m_nPrevHoverZone);
        m_nHoverZone = m_nPrevHoverZone = -1;
    }
    if (m_nPressedZone == -1) m_app.SetAppCursor(0);
    if (m_snapper.IsDragging()) m_snapper.OnDragMove(this, QCursor::pos());
}

void CMediaLibraryWnd::OnLButtonUp(const QPoint& point) {
    // Stored at each release, so that a moved window is remembered too. The resize branch stores
    // it once more after the new geometry is in force.
    GetWindowRect(m_app.m_option.m_rcMediaLibrary);
    m_app.SetAppCursor(0);
    releaseMouse();
    setFocus();
    if (m_bResizing) {
        m_nPressedZone = -1;
        HideDragFrame();
        const QSize min = MinTrackSize();
        QRect r = m_rcResizeFrame;
        // Checked again because the snapper may have pulled the frame below the least size that
        // ResizeFrameFor keeps.
        if (r.width() < min.width()) r.setWidth(min.width());
        if (r.height() < min.height()) r.setHeight(min.height());
        m_rcResizeFrame = QRect();
        m_ptResizeStart = QPoint();
        // The drag state is cleared before setGeometry, whose resizeEvent composes the new layout.
        m_bResizing = 0;
        setGeometry(r);
        GetWindowRect(m_app.m_option.m_rcMediaLibrary);
        update();
        if (m_pTree) m_pTree->EnableTimedRepaint(1);
        return;
    }
    if (m_bSplitterDragging) {
        m_nPressedZone = -1;
        HideDragFrame();
        const int d = SplitterDelta(point);
        // The delta was measured against the old zone, which is still in place at this point.
        // RecalcLayout then applies its own limits and writes the final place back.
        m_app.m_option.m_nMediaLibrarySplitter = m_rcButtons[ML_ZONE_SPLITTER].left() - d;
        m_rcSplitterFrame = QRect();
        m_bSplitterDragging = 0;
        // Called directly, since moving the splitter does not change the window's size and so
        // brings no resizeEvent.
        RecalcLayout();
        update();
        if (m_pTree) m_pTree->EnableTimedRepaint(1);
        return;
    }
    const int zone = m_nPressedZone;
    // An image button drawn greyed does nothing.
    const bool greyed =
        zone >= ML_ZONE_SEARCH && zone <= ML_ZONE_MUSICID && !m_bButtonEnabled[zone];
    // A press on a greyed button still has to be cleared, or the next press would find
    // m_nPressedZone taken and skip the zones.
    if (zone >= 0 && zone < ML_ZONE_COUNT && greyed) {
        ClearPressedZone();
    } else if (zone >= 0 && zone < ML_ZONE_COUNT) {
        // A press acts on release wherever the mouse is then.
        ClearPressedZone();
        switch (zone) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
                m_nHoverTopButton = zone;
                ShowTopMenu(zone);
                break;
            case ML_ZONE_CLOSE:
                // Queued, so the close request starts only after this release has been dealt with
                // completely.
                QMetaObject::invokeMethod(
                    this, [this] { OnClose(); }, Qt::QueuedConnection);
                break;
            case ML_ZONE_SEARCH_RANGE:
                ShowZone8Menu();
                break;
            case ML_ZONE_SEARCH:
                RunSearch();
                break;
            case ML_ZONE_PLAY:
            case ML_ZONE_ADD:
            case ML_ZONE_CLEAR:
            case ML_ZONE_MUSICID:
                m_nHoverToolZone = zone;
                ShowToolMenu(zone);
                break;
            case ML_ZONE_NEW_PLAYLIST:
                PostCommand(32812);
                break;
            case ML_ZONE_ENCODING:
                StartRipping();
                break;
            case ML_ZONE_TRANSFER:
                // In mode 0 the button acts as a sync command and does nothing when no sync is
                // possible now; in the other modes it opens the transfer menu.
                if (m_app.m_option.m_nSyncMode == 0) {
                    if (CanSyncNow()) PostCommand(32882);
                } else {
                    m_nHoverToolZone = ML_ZONE_TRANSFER;
                    ShowToolMenu(ML_ZONE_TRANSFER);
                }
                break;
            default:
                break;
        }
    } else {
        // Ends a press on the bare frame; without it the zones would no longer react.
        m_nPressedZone = -1;
    }
    if (m_snapper.IsDragging()) m_snapper.EndDrag(this);
}

void CMediaLibraryWnd::OnLButtonDblClk(const QPoint& point) {
    // Only the area above the body acts as a title bar; a double click further down changes
    // nothing.
    if (!rect().contains(point) || point.y() >= m_rcBody.top()) return;
    if (!m_bMaximized) {
        // Saved only on the way to the full work area, so the second double click finds the
        // earlier place and size. The new layout follows from the resizeEvent.
        m_rcRestore = geometry();
        QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
        if (s) setGeometry(s->availableGeometry());
    } else {
        setGeometry(m_rcRestore);
    }
    m_bMaximized = !m_bMaximized;
    update();
}

void CMediaLibraryWnd::PostCommand(UINT id) {
    // Runs once control is back in the event loop, so the mouse handler that posts it has
    // finished. With the window as context, Qt drops a call that is still waiting when the window
    // is destroyed.
    QMetaObject::invokeMethod(
        this, [this, id] { HandleMessage(WM_COMMAND, id, 0); }, Qt::QueuedConnection);
}

void CMediaLibraryWnd::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonDown(event->position().toPoint());
}

void CMediaLibraryWnd::mouseMoveEvent(QMouseEvent* event) {
    OnMouseMove(event->position().toPoint());
}

void CMediaLibraryWnd::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonUp(event->position().toPoint());
}

void CMediaLibraryWnd::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonDblClk(event->position().toPoint());
}

void CMediaLibraryWnd::resizeEvent(QResizeEvent*) {
    RecalcLayout();
}

void CMediaLibraryWnd::moveEvent(QMoveEvent*) {
    if (m_snapper.IsDragging()) m_snapper.OnWindowMoved(x(), y());
}

void CMediaLibraryWnd::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    m_bTopMenuOpen = 0;
}

void CMediaLibraryWnd::contextMenuEvent(QContextMenuEvent* event) {
    const QPoint at = event->globalPos();
    // The widget under the pointer decides between the tree's and the list's menu; over the frame
    // or any other child there is none.
    const QWidget* under = childAt(event->pos());
    if (isWithin(under, m_pTree))
        OnContextMenu(true, at);
    else if (isWithin(under, m_pList))
        OnContextMenu(false, at);
}

// ---- Closing ------------------------------------------------------------------------------------

void CMediaLibraryWnd::closeEvent(QCloseEvent* event) {
    // Outside the teardown a close is refused and handed to the owner as a request, so neither the
    // system nor Qt closes the window itself.
    if (m_bDestroying) return event->accept();
    event->ignore();
    OnClose();
}

void CMediaLibraryWnd::OnClose() {
    // The frame hides the window; it lives until the program ends.
    if (m_owner) PostMessageW(m_owner, UWM_MAIN_CHILD_CLOSE, 2, 3);
}

// ---- Keys ---------------------------------------------------------------------------------------

bool CMediaLibraryWnd::PreTranslateKey(QKeyEvent* event) {
    // Called by the key filter before the focused widget sees the key. The focus picks which
    // tables are asked and in which order, and the first match ends the search. True means the key
    // is used up, false lets it travel on.
    QWidget* focus = focusWidget();
    const int key = event->keyCombination().toCombined();
    // A key given straight to the focused window, without any table.
    auto dispatch = [&](QWidget* target) {
        // event() is called on the target itself: sending the key through the application would
        // run the key filter again and end up back here. The target must not be null; the callers
        // have checked that. The key counts as used even if the target ignores it.
        static_cast<QObject*>(target)->event(event);
        return true;
    };
    auto command = [&](const AccelTable& table) {
        const UINT id = findAccelerator(table, key);
        if (!id) return false;
        HandleMessage(WM_COMMAND, id, 0);
        return true;
    };
    // The window's own keys hold in the tree and the list too. In the list they come before its
    // table, whose add keys are the player playlist's and have no command in the library's list.
    if (m_pTree && isWithin(focus, m_pTree)) {
        if (movesInControl(event)) return dispatch(focus);
        // The tree's keys act on the caret node's own content, as its menu does.
        if (findAccelerator(m_hAccelTree, key)) ShowNodeInList(CaretItem());
        if (command(m_hAccelTree) || command(m_hAccelWindow)) return true;
    } else if (m_pList && isWithin(focus, m_pList)) {
        if (movesInControl(event)) return dispatch(focus);
        if (command(m_hAccelWindow)) return true;
        if (const UINT id = findAccelerator(m_hAccelList, key)) {
            // The list's own table is carried out by the list, not through HandleMessage, so
            // onCommand does not hear of these commands at this point.
            m_pList->OnCommand(static_cast<int>(id));
            return true;
        }
    } else {
        if (focus == &m_editSearch) {
            // Both the main Enter key and the one on the keypad start the search. The plain key is
            // compared, so modifiers make no difference.
            if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
                RunSearch();
                return true;
            }
            // The window's own keys (a new playlist, adding files or a folder, refreshing) are
            // none of the edit's and hold there too; every other key is the edit's.
            if (command(m_hAccelWindow)) return true;
            return dispatch(focus);
        }
        // With the introduction browser present, any other focused widget gets its keys directly,
        // and neither the window's nor the common table is asked.
        if (m_pIntroBrowser) return focus ? dispatch(focus) : false;
        if (command(m_hAccelWindow)) return true;
    }
    return command(m_hAccelCommon);
}

// ---- Column layouts -----------------------------------------------------------------------------

BOOL CMediaLibraryWnd::LoadColumnLayout(int view, int* orders, int* widths) {
    // Both arrays need room for the view's stored columns, up to ten. The result is all or
    // nothing: one missing or unreadable value gives FALSE, though earlier entries may have been
    // written by then. A view without stored columns gives TRUE and leaves the arrays untouched.
    if (!m_pList || m_pList->Model().columnCount() == 0) return FALSE;
    const int count = storedColumnCount(view);
    const std::u16string key = mediaLibraryKey();
    CRegistryKey reg(HKEY_CURRENT_USER);
    for (int i = 0; i < count; ++i) {
        CRegistryValue order, width;
        DWORD o = 0, w = 0;
        if (!reg.ReadValue(key.c_str(), columnValueName(view, i, "order").c_str(), order) ||
            !order.GetDWORD(o))
            return FALSE;
        if (!reg.ReadValue(key.c_str(), columnValueName(view, i, "width").c_str(), width) ||
            !width.GetDWORD(w))
            return FALSE;
        orders[i] = static_cast<int>(o);
        widths[i] = static_cast<int>(w);
    }
    return TRUE;
}

void CMediaLibraryWnd::SaveColumnLayout(int view) {
    // A view of -1 means none is shown yet, so there is no layout worth storing.
    if (!m_pList || m_pList->Model().columnCount() == 0 || m_nViewType == -1) return;
    QHeaderView* header = m_pList->horizontalHeader();
    // Limited to the columns the header really has, as the header has no column to name for a
    // place beyond its end.
    const int count = std::min(storedColumnCount(view), header->count());
    const std::u16string key = mediaLibraryKey();
    CRegistryKey reg(HKEY_CURRENT_USER);
    for (int i = 0; i < count; ++i) {
        // The index is the place on screen and the value the column standing there. If column 3
        // was dragged to the front in view 1, "1_0_order" holds 3 and "1_0_width" the width of
        // column 3, so a width belongs to a place and makes sense only together with its order.
        const int column = header->logicalIndex(i);
        CRegistryValue value;
        value.SetDWORD(static_cast<DWORD>(column));
        reg.WriteValue(key.c_str(), columnValueName(view, i, "order").c_str(), value);
        value.SetDWORD(static_cast<DWORD>(m_pList->columnWidth(column)));
        reg.WriteValue(key.c_str(), columnValueName(view, i, "width").c_str(), value);
    }
}

// ---- Search, the shown node and dropped files ---------------------------------------------------

CNodeRecord* CMediaLibraryWnd::GetShownNodeRecord() {
    CSongManager* songs = GetSongModel();
    if (!m_pTree || !songs) return nullptr;
    const QModelIndex caret = m_pTree->currentIndex();
    // Follows the tree's caret, not the contents of the list, and the two can differ; OnDropFiles
    // therefore compares the record's type with the current view. Null also when the caret node
    // carries no key.
    if (!caret.isValid()) return nullptr;
    const QVariant key = caret.data(TREE_ROLE_NODE);
    return key.isValid() ? songs->GetNodeRecord(key.toInt()) : nullptr;
}

void CMediaLibraryWnd::RunSearch() {
    CSongManager* songs = GetSongModel();
    if (!songs) return;
    if (IShellHost* host = GetShellHost()) host->BeginWaitCursor();
    // The text is searched as typed: the searches compare in memory, so nothing is escaped.
    const std::u16string text = m_editSearch.text().toStdU16String();
    SongEntryList results;
    switch (m_app.m_option.m_nSearchType) {
        case 1:
            songs->SearchTitle(text, results, 1);
            break;
        case 2:
            songs->SearchArtist(text, results, 1);
            break;
        case 3:
            songs->SearchAlbum(text, results, 1);
            break;
        default:
            songs->SearchAll(text, results, 1);
            break;
    }
    // Comes before ShowSongEntries, which clears the rows of the list that is still shown.
    SavePlaylistItemOrder();
    SetupColumns(1);
    // While this is set, OnDropFiles refuses dropped files.
    m_bSearchResultShown = 1;
    ShowSongEntries(results);
    // Pairs with BeginWaitCursor above; a return added in between would leave the wait cursor on.
    if (IShellHost* host = GetShellHost()) host->EndWaitCursor();
}

void CMediaLibraryWnd::ShowSongEntries(SongEntryList& entries) {
    if (!m_pList) return;
    // Drawing is off while the list is emptied and filled, so the rows do not flicker in one by
    // one. It must be turned on again before the final redraw.
    m_pList->setUpdatesEnabled(false);
    ClearList();
    m_pList->SetActive(1);
    for (auto& entry : entries) {
        if (!entry || !entry->m_pSong) continue;
        // The list takes the entry over when AddEntryRow succeeds; with a negative result it is
        // still ours and is deleted here. Entries skipped for want of a song stay in `entries` and
        // are freed by clear().
        CSongListEntry* raw = entry.release();
        if (AddEntryRow(raw) < 0) delete raw;
    }
    entries.clear();
    // The map, the summary and the arrangement depend on the finished rows, so they come after the
    // loop and not inside it.
    RebuildSongRowMap();
    UpdateInfoText();
    ArrangeForView(1);
    m_pList->setUpdatesEnabled(true);
    m_pList->UpdateScrollBarsAndRedraw();
}

void CMediaLibraryWnd::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers no drop to a window that did not accept the drag on entering.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CMediaLibraryWnd::dropEvent(QDropEvent* event) {
    QStringList paths;
    // Links to anything but local files are left out, so the path list may come out empty.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    OnDropFiles(paths);
    event->acceptProposedAction();
}

void CMediaLibraryWnd::OnDropFiles(const QStringList& paths) {
    // Drops are refused over search results, while the main window is disabled, as it is behind a
    // modal dialog, and when the option says the windows are off.
    if (m_bSearchResultShown) return;
    if (m_app.m_pMainWnd && m_app.m_pMainWnd->GetSafeHwnd() &&
        !IsWindowEnabled(m_app.m_pMainWnd->GetSafeHwnd()))
        return;
    if (m_app.m_option.m_bWindowsEnabled == 0) return;
    CNodeRecord* record = GetShownNodeRecord();
    // The caret node must be of the type the list shows; otherwise the files could go to a
    // playlist the user is not looking at. Only views 1 and 2 take files.
    if (!record || record->m_nType != m_nViewType) return;
    if (m_nViewType != 1 && m_nViewType != 2) return;
    // View 2 passes the playlist's number; view 1 passes 0, meaning no playlist.
    const int playlist = m_nViewType == 2 ? record->m_nID : 0;
    // A hook that is set replaces the normal adding altogether.
    if (onDroppedFiles)
        onDroppedFiles(paths, playlist);
    else
        AddDroppedFiles(paths, playlist);
}

// ---- Events -------------------------------------------------------------------------------------

bool CMediaLibraryWnd::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        std::u16string text;
        // A negative hit or an empty text hides a tip that is still showing, so it does not linger
        // after the pointer leaves a button.
        if (OnToolHitTest(help->pos(), text) >= 0 && !text.empty())
            QToolTip::showText(help->globalPos(), QString::fromStdU16String(text), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

bool CMediaLibraryWnd::eventFilter(QObject* watched, QEvent* event) {
    return QWidget::eventFilter(watched, event);
}

void CMediaLibraryWnd::OnTimer(int id) {
    switch (id) {
        case ML_TIMER_TOP_MENU:
            // Each menu timer fires once: it is stopped before the menu opens, so it cannot fire
            // again while the menu is up.
            m_timers->Kill(id);
            ShowTopMenu(m_nHoverTopButton);
            break;
        case ML_TIMER_TOOL_MENU:
            m_timers->Kill(id);
            ShowToolMenu(m_nHoverToolZone);
            break;
        case ML_TIMER_ZONE_STATE:
            // Nothing while the program closes: the windows may already be going.
            if (!m_app.m_option.m_bClosing) UpdateZoneStates();
            break;
        default:
            break;
    }
}

void CMediaLibraryWnd::StartMMTimer(int period) {
    // A timer that is already running keeps its old period; to change it, call StopMMTimer first,
    // as LoadLibrarySkin does.
    if (!m_timers->IsRunning(ML_TIMER_ZONE_STATE)) m_timers->Start(ML_TIMER_ZONE_STATE, period);
}

void CMediaLibraryWnd::StopMMTimer() {
    m_timers->Kill(ML_TIMER_ZONE_STATE);
}

// ---- The ripping control's progress ------------------------------------------------------------

void CMediaLibraryWnd::OnCDRipProgress(int cdrom, int track, int percent) {
    (void)cdrom;
    CSongManager* songs = GetSongModel();
    CCDTrackItem* item = songs ? songs->GetCDTrackItem(track) : nullptr;
    if (!item) return;
    item->m_nState = 1;
    // Limited to 0 to 100 before the cast, since a value such as -1 would otherwise wrap round to
    // 255.
    item->m_nPercent = static_cast<std::uint8_t>(std::clamp(percent, 0, 100));
    // Tracks count from 1 and rows from 0, so track 3 repaints row 2. Only its first cell is
    // refreshed, and only while the CD view is shown and has that row.
    if (m_nViewType == 12 && m_pList && track - 1 >= 0 && track - 1 < m_pList->GetItemCount())
        m_pList->update(m_pList->model()->index(track - 1, 0));
    m_app.SetStatusText(
        talmo::text::format(LoadResString(530).c_str(), track, item->m_strTitle.c_str(), percent));
}
