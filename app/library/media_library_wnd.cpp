#include "media_library_wnd.h"

#include <QCloseEvent>
#include <QMenu>

#include "control_wrappers.h"
#include "thub_app.h"

CMediaLibraryWnd::CMediaLibraryWnd(CTHubApp& app, std::unique_ptr<CControlTimers> timers)
    : m_app(app), m_timers(timers ? std::move(timers) : std::make_unique<CQtControlTimers>()) {
    m_bButtonEnabled.fill(1);
    m_timers->SetHandler([this](int id) { OnTimer(id); });
}

CMediaLibraryWnd::~CMediaLibraryWnd() = default;

BOOL CMediaLibraryWnd::Create(HWND owner) {
    m_owner = owner;
    m_bCreated = true;
    return TRUE;
}
void CMediaLibraryWnd::Destroy() {}
void CMediaLibraryWnd::Show(bool show) {
    setVisible(show);
}
void CMediaLibraryWnd::Repaint() {
    update();
}
void CMediaLibraryWnd::GetWindowRect(RECT& rect) {
    const QRect g = frameGeometry();
    rect = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}
void CMediaLibraryWnd::Raise() {
    raise();
    activateWindow();
}
void CMediaLibraryWnd::SetStayOnTop(bool) {}
void CMediaLibraryWnd::InitViews() {}
void CMediaLibraryWnd::StopMMTimer() {}
void CMediaLibraryWnd::ApplyFontsAndColors() {}
void CMediaLibraryWnd::RedrawStatusText() {}
void CMediaLibraryWnd::RedrawTransferBar() {}
LRESULT CMediaLibraryWnd::HandleMessage(UINT, WPARAM, LPARAM) {
    return 0;
}
void CMediaLibraryWnd::TrackHoverButtons(int, int) {}
void CMediaLibraryWnd::TrackHoverTools(int, int) {}
BOOL CMediaLibraryWnd::LoadLibrarySkin(const std::u16string&) {
    return FALSE;
}
BOOL CMediaLibraryWnd::LoadButtonImages(const std::u16string&, int, COLORREF) {
    return FALSE;
}
void CMediaLibraryWnd::RecalcLayout() {}
BOOL CMediaLibraryWnd::LoadColumnLayout(int, int*, int*) {
    return FALSE;
}
void CMediaLibraryWnd::SaveColumnLayout(int) {}
CNodeRecord* CMediaLibraryWnd::GetShownNodeRecord() {
    return nullptr;
}
void CMediaLibraryWnd::RunSearch() {}
void CMediaLibraryWnd::OnCDRipProgress(int, int, int) {}
void CMediaLibraryWnd::SetPressedZone(int) {}
void CMediaLibraryWnd::SetHoverZone(int) {}
void CMediaLibraryWnd::ClearPressedZone() {}
void CMediaLibraryWnd::DrawZoneButton(QPainter&, int, int) {}
void CMediaLibraryWnd::EraseZoneButton(QPainter&, int) {}
void CMediaLibraryWnd::ShowTopMenu(int) {}
void CMediaLibraryWnd::ShowToolMenu(int) {}
void CMediaLibraryWnd::ShowZone8Menu() {}
void CMediaLibraryWnd::ShowColumnMenu(int, int, int) {}
void CMediaLibraryWnd::OnArtistMenuCommand(UINT) {}
void CMediaLibraryWnd::OnAlbumMenuCommand(UINT) {}
void CMediaLibraryWnd::OnGenreMenuCommand(UINT) {}
void CMediaLibraryWnd::OnSkinCommand(UINT) {}
int CMediaLibraryWnd::OnToolHitTest(const QPoint&, std::u16string&) {
    return -1;
}
void CMediaLibraryWnd::UpdateZoneStates() {}
void CMediaLibraryWnd::StartMMTimer(int) {}
BOOL CMediaLibraryWnd::CollectSkinNames() {
    return TRUE;
}
void CMediaLibraryWnd::OnTimer(int) {}
bool CMediaLibraryWnd::PreTranslateKey(QKeyEvent*) {
    return false;
}
void CMediaLibraryWnd::paintEvent(QPaintEvent*) {}
void CMediaLibraryWnd::resizeEvent(QResizeEvent*) {}
void CMediaLibraryWnd::moveEvent(QMoveEvent*) {}
void CMediaLibraryWnd::mousePressEvent(QMouseEvent*) {}
void CMediaLibraryWnd::mouseMoveEvent(QMouseEvent*) {}
void CMediaLibraryWnd::mouseReleaseEvent(QMouseEvent*) {}
void CMediaLibraryWnd::mouseDoubleClickEvent(QMouseEvent*) {}
void CMediaLibraryWnd::closeEvent(QCloseEvent* event) {
    event->ignore();
}
void CMediaLibraryWnd::focusOutEvent(QFocusEvent*) {}
void CMediaLibraryWnd::contextMenuEvent(QContextMenuEvent*) {}
bool CMediaLibraryWnd::event(QEvent* event) {
    return QWidget::event(event);
}
bool CMediaLibraryWnd::eventFilter(QObject* watched, QEvent* event) {
    return QWidget::eventFilter(watched, event);
}
void CMediaLibraryWnd::dragEnterEvent(QDragEnterEvent*) {}
void CMediaLibraryWnd::dropEvent(QDropEvent*) {}
void CMediaLibraryWnd::OnLButtonDown(const QPoint&) {}
void CMediaLibraryWnd::OnMouseMove(const QPoint&) {}
void CMediaLibraryWnd::OnLButtonUp(const QPoint&) {}
void CMediaLibraryWnd::OnLButtonDblClk(const QPoint&) {}
void CMediaLibraryWnd::OnClose() {}
void CMediaLibraryWnd::OnDropFiles(const QStringList&) {}
QSize CMediaLibraryWnd::MinTrackSize() const {
    return {};
}
CSongManager* CMediaLibraryWnd::GetSongModel() {
    return nullptr;
}
int CMediaLibraryWnd::HasPendingTransfers() {
    return 0;
}
int CMediaLibraryWnd::IsTransferRunning() {
    return 0;
}
int CMediaLibraryWnd::GetRipDrive() {
    return -1;
}
RECT CMediaLibraryWnd::SnapRect() {
    RECT r;
    GetWindowRect(r);
    return r;
}
void CMediaLibraryWnd::CreateChildren() {}
void CMediaLibraryWnd::CreateRipControl() {}
void CMediaLibraryWnd::LoadAccelerators() {}
QFont CMediaLibraryWnd::CreateSkinFont(int) const {
    return {};
}
void CMediaLibraryWnd::ComposeFrame() {}
void CMediaLibraryWnd::DrawSearchRangeText(QPainter&) {}
void CMediaLibraryWnd::DrawSplitter(QPainter&) {}
void CMediaLibraryWnd::DrawTreeHeaderText(QPainter&) {}
int CMediaLibraryWnd::DrawStatusText(QPainter&) {
    return 0;
}
void CMediaLibraryWnd::InvalidateZone(int) {}
void CMediaLibraryWnd::BeginResize(int, const QPoint&, int) {}
QRect CMediaLibraryWnd::ResizeFrameFor(const QPoint&) const {
    return {};
}
int CMediaLibraryWnd::SplitterDelta(const QPoint&) const {
    return 0;
}
UINT CMediaLibraryWnd::TrackMenu(QMenu&, const QPoint&) {
    return 0;
}
LRESULT CALLBACK CMediaLibraryWnd::MessageWndProc(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}
