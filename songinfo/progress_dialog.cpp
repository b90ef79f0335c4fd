/*
 * Shows progress for long jobs in a Qt dialog while a hidden Win32 window carries the control
 * messages between the work and the dialog. The caller sets mode and total, then DoModal prepares
 * the mode, runs the event loop and returns the ending code. In mode 3 a worker thread sends one
 * message, so the recognition itself runs on the dialog's own thread. In mode 2 the event sink
 * stores each album result in the dialog and posts a message, and OnAlbumResult then ends the run
 * or starts a second query. Endings arrive as posted WM_COMMAND messages, while the user's Cancel
 * only raises a flag.
 */
#include "progress_dialog.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstdio>

#include "common/dialog_texts.h"
#include "common/resources.h"
#include "songlookup_util.h"
#include "win/comserver.h"
#include "win/thread.h"
#include "win/window.h"

namespace talmo::songinfo {

// ---- CPathLabel --------------------------------------------------------------------------------

CPathLabel::CPathLabel(QWidget* parent) : QWidget(parent) {
    // The face and height of the user-interface font of the language bundle (strings 105, 106).
    const QString face = QString::fromStdU16String(talmo::resources::loadString(105));
    // A missing or non-numeric string converts to 0, which leaves the font's own size in place
    // below. A height of 12 becomes 15 pixels.
    const int height = QString::fromStdU16String(talmo::resources::loadString(106)).toInt();
    QFont f = font();
    if (!face.isEmpty()) f.setFamily(face);
    if (height > 0) f.setPixelSize(height + 3);
    setFont(f);
    // Room for one line at least; paintEvent draws further wrapped lines as far as the layout
    // gives more height.
    setMinimumHeight(fontMetrics().height() + 4);
}

// Fills each line greedily, measuring the line with the next word before accepting it. With room
// for 10 equal-width characters, "aaa bbb cccc" gives "aaa bbb" (7) and then "cccc", since all
// three would take 12. An empty text gives no lines.
QStringList CPathLabel::WrapLines(const QString& text, const QFontMetrics& metrics, int width) {
    QStringList lines;
    QString line;
    const auto flush = [&] {
        if (line.isEmpty()) return;
        // Joined words were measured before they were accepted, so a line too wide here is a
        // single word, such as a long path.
        lines << (metrics.horizontalAdvance(line) > width
                      ? metrics.elidedText(line, Qt::ElideMiddle, width)
                      : line);
        line.clear();
    };
    for (const QString& word : text.split(QLatin1Char(' '))) {
        const QString candidate = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        // The test for an empty line lets an overlong word start its own line; flush then shortens
        // it.
        if (!line.isEmpty() && metrics.horizontalAdvance(candidate) > width) {
            flush();
            line = word;
        } else {
            line = candidate;
        }
    }
    flush();
    return lines;
}

void CPathLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(Qt::black);
    const QFontMetrics metrics = fontMetrics();
    const QStringList lines = WrapLines(QString::fromStdU16String(m_strText), metrics, width());
    int y = 0;
    for (const QString& line : lines) {
        // Lines that would start below the bottom edge are dropped.
        if (y >= height()) break;
        // Outside text: drawn as it is, never as markup.
        p.drawText(
            QRect(0, y, width(), metrics.height()),
            (m_bCentred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop | Qt::TextSingleLine,
            line);
        y += metrics.height();
    }
}

// ---- the dialog --------------------------------------------------------------------------------

namespace {

constexpr const char16_t* kWindowClass = u"TalmoSongLookupProgress";

// Serves the window during its creation; the constructor then swaps in WindowProc for its own
// window, so the class itself knows no dialog.
LRESULT CALLBACK classProcedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    return DefWindowProcW(h, m, w, l);
}

// On each use: the class goes when the library is freed, and a load after that registers anew.
// False while the name is another load's (a second copy of the library), whose class is not ours.
bool registerClass() {
    WNDCLASSW wc{};
    wc.lpszClassName = kWindowClass;
    wc.lpfnWndProc = &classProcedure;
    return talmo::thread::registerOwnClass(wc) != 0;
}

// Exists to get the recognition started from outside the dialog's thread. The send is carried out
// by the thread that owns the window, so no look-up work happens here.
DWORD WINAPI lookupThreadProc(LPVOID param) {
    HWND dialog = static_cast<HWND>(param);
    if (dialog) {
        // Blocks until the dialog's thread has finished the recognition.
        SendMessageW(dialog, UWM_FINDMUSIC_START, 0, 0);
        // Posted after the send has returned, so the OK comes behind the whole recognition.
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    }
    return 0;
}

}  // namespace

// Without a parent the active window takes that role, which also gives showCentred something to
// centre on. The dialog keeps a reference to the app, which must outlive it.
CFindMusicProgressDlg::CFindMusicProgressDlg(CFindMusic& app, QWidget* parent)
    : QDialog(parent ? parent : QApplication::activeWindow()), app_(app) {
    setWindowModality(Qt::ApplicationModal);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(this);
    m_progress = new CSkinProgressCtrl(this);
    m_progress->setMinimumSize(300, 18);
    m_label = new CPathLabel(this);
    m_cancel = new QPushButton(this);
    // 2 is the number of IDCANCEL. The name is set before ApplyDialogTexts is given the dialog.
    m_cancel->setObjectName(QStringLiteral("2"));
    ApplyDialogTexts(*this, IDD_PROGRESS);
    layout->addWidget(m_progress);
    layout->addWidget(m_label);
    layout->addWidget(m_cancel, 0, Qt::AlignHCenter);
    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    // A message-only window: it is never visible and just receives messages. If the class can't be
    // registered the handle stays null, hasWindow answers false and the post functions do nothing.
    m_hWnd = registerClass() ? CreateWindowExW(0, kWindowClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                               nullptr, nullptr, nullptr)
                             : nullptr;
    if (m_hWnd) {
        // The messages of creation itself went to the class procedure. WindowProc copes with a
        // null user pointer, so a message between these two calls falls through to the default
        // handling.
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc));
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    // Ties the Win32 queue to Qt's loop: when the descriptor becomes readable, the pending
    // messages are dispatched. Without it, exec() would run and the posted results and endings
    // would not reach WindowProc.
    pump_ =
        std::make_unique<QSocketNotifier>(talmo::thread::messageQueueFd(), QSocketNotifier::Read);
    // As the program's own pump does: whichever of the two takes the quit, the program ends.
    QObject::connect(pump_.get(), &QSocketNotifier::activated, this, [] {
        const talmo::thread::PumpResult pumped = talmo::thread::pumpPendingMessages();
        if (pumped.quit) QCoreApplication::exit(pumped.exitCode);
    });
}

CFindMusicProgressDlg::~CFindMusicProgressDlg() {
    // The window has to go before the wait. This thread is the one that answers the worker's send,
    // so waiting with the window alive could block both threads for ever.
    if (m_hThread) {
        // The worker only waits for its one send; it is answered or fails once the window dies.
        if (m_hWnd) DestroyWindow(m_hWnd);
        // Cleared so that the second DestroyWindow below is kept for dialogs that had no worker.
        m_hWnd = nullptr;
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
    }
    if (m_hWnd) DestroyWindow(m_hWnd);
    albumFirst_ = nullptr;
    albumGroups_ = nullptr;
}

// Runs on the dialog's thread for messages sent or posted to the hidden window. The value for the
// start message travels back to the worker's SendMessageW.
LRESULT CALLBACK CFindMusicProgressDlg::WindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<CFindMusicProgressDlg*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self) {
        switch (m) {
            case UWM_FINDMUSIC_START:
                return self->OnStartLookup();
            case UWM_FINDMUSIC_ALBUM_RESULT:
                self->OnAlbumResult();
                return 0;
            case WM_COMMAND:
                if (LOWORD(w) == IDOK) self->OnOK();
                // Comes from endCancel, so it ends the dialog at once; OnCancel would ask the user
                // instead.
                if (LOWORD(w) == IDCANCEL) self->done(IDCANCEL);
                return 0;
            default:
                break;
        }
    }
    return DefWindowProcW(h, m, w, l);
}

// repaint draws immediately, where update would wait for the event loop, which may be held up by
// the work reporting this text.
void CFindMusicProgressDlg::SetStatusText(const std::u16string& text) {
    m_label->m_strText = text;
    m_label->repaint();
}

// Takes a new total and shows the count from zero: a total of 12 fills the text's two fields with
// 0 and 12.
void CFindMusicProgressDlg::Restart(int total) {
    m_nTotal = total;
    m_progress->SetRange32(0, total);
    SetStatusText(FormatString(app_.loadString(IDS_PROGRESS_COUNT), {0, total}));
}

// Keeps the outcome between the manager's event and the posted message that handles it, because
// the event's arguments belong to its caller. Either object may be null.
void CFindMusicProgressDlg::SetAlbumResult(LONG status, IUnknown* first, IUnknown* groups) {
    albumStatus_ = status;
    albumFirst_ = first;
    albumGroups_ = com::ComPtr<ICDDBMusicIDAlbumGroups>::from(groups);
}

// The upper end is read from the filled range structure, not from GetRange's return value.
int CFindMusicProgressDlg::maximum() const {
    PBRANGE r{};
    m_progress->GetRange(FALSE, &r);
    return r.iHigh;
}

void CFindMusicProgressDlg::setPosition(int position) {
    m_progress->SetPos(position);
}

// The handle is ignored: the position comes from the Qt parent. Without one, the placement is left
// to Qt.
void CFindMusicProgressDlg::showCentred(HWND) {
    if (QWidget* owner = parentWidget()) move(owner->geometry().center() - rect().center());
    show();
}

// Serves Qt's events first and then the Win32 queue, so that painting and clicks go on while the
// calling code keeps the thread busy.
void CFindMusicProgressDlg::pumpMessages() {
    QCoreApplication::processEvents();
    // A quit met here goes on to the loop that runs the program.
    const talmo::thread::PumpResult pumped = talmo::thread::pumpPendingMessages();
    if (pumped.quit) PostQuitMessage(pumped.exitCode);
}

// Posts instead of calling OnOK, so the code that reports its end can return before the dialog
// closes.
void CFindMusicProgressDlg::postOk() {
    if (m_hWnd) PostMessageW(m_hWnd, WM_COMMAND, IDOK, 0);
}

void CFindMusicProgressDlg::endCancel() {
    // From the start: the event loop has not run yet, so the ending waits for it.
    if (m_hWnd) PostMessageW(m_hWnd, WM_COMMAND, IDCANCEL, 0);
}

// Prepares the chosen mode. False means there is nothing to run, and DoModal then answers IDCANCEL
// without entering the event loop.
bool CFindMusicProgressDlg::OnInitDialog() {
    m_label->m_bCentred = 1;
    if (!app_.m_hWndOwner) {
        QApplication::restoreOverrideCursor();
        return false;
    }
    switch (m_nMode) {
        case 1:
            if (m_nTotal < 1) return false;
            m_progress->SetRange32(0, m_nTotal);
            SetStatusText(FormatString(app_.loadString(IDS_PROGRESS_COUNT), {0, m_nTotal}));
            break;
        case 3: {
            if (m_nTotal < 1) return false;
            m_progress->SetRange32(0, m_nTotal);
            SetStatusText(app_.loadString(IDS_LOOKUP_RUNNING));
            // The recognition can't be called directly here, as it would hold the thread before
            // the dialog is shown. The worker's send waits until this thread handles its messages.
            m_hThread = CreateThread(nullptr, 0, &lookupThreadProc, m_hWnd, 0, nullptr);
            break;
        }
        case 2: {
            // Builder and sink are kept in the app and made only when it holds none. The sink must
            // be in place before the query, since the results come back as its events.
            if (app_.m_pManager && !app_.m_pSink) {
                if (!app_.m_pAlbumBuilder)
                    app_.m_pManager->CreateFingerprintBuilder(0, app_.m_pAlbumBuilder.put());
                app_.m_pSink = CreateMusicIDSink(app_, this, app_.m_pAlbumBuilder.get());
            }
            std::vector<std::u16string> present;
            // Missing files are marked and left out. The others all start in m_arrNoMatch, the
            // list the second pass queries.
            for (const std::u16string& path : app_.m_arrFindList) {
                if (!app_.fileExists(path)) {
                    app_.MarkMissing(path);
                    continue;
                }
                app_.m_arrNoMatch.push_back(path);
                present.push_back(path);
            }
            const int n = static_cast<int>(present.size());
            // Three files give a range of 0 to 8. The range is set before the query starts,
            // because progress events move the bar.
            m_progress->SetRange32(0, 2 * n + 2);
            if (n == 0) return false;
            if (!startAlbumQuery(present, AlbumQueryOptions(0x1000))) return false;
            // Passes count down, from 2 for the first to 1 for the second. The result event just
            // stores and posts, so the pass is set by the time the dialog's loop reaches
            // OnAlbumResult.
            app_.m_nAlbumPass = 2;
            SetStatusText(app_.loadString(IDS_ALBUM_QUERYING));
            break;
        }
        default:
            break;
    }
    return true;
}

// Gives 1 when the manager accepted the query, and 0 when the list can't be built or is empty,
// there is no manager, or the query is refused. The returned object is dropped; the sink receives
// the results.
int CFindMusicProgressDlg::startAlbumQuery(const std::vector<std::u16string>& paths, LONG options) {
    com::ComPtr<ICDDBMusicIDFileList> list;
    LONG count = 0;
    if (FAILED(app_.BuildFileList(paths, list, count)) || count == 0 || !app_.m_pManager) return 0;
    com::ComPtr<IUnknown> result;
    if (FAILED(app_.m_pManager->QueryAlbums(list.get(), options, 1, result.put()))) return 0;
    return 1;
}

// Queries again for what is still in m_arrNoMatch, with another option value than the first pass.
int CFindMusicProgressDlg::StartSecondAlbumPass() {
    return startAlbumQuery(app_.m_arrNoMatch, AlbumQueryOptions(0x100));
}

// Handles a finished pass. After the first one, files left in m_arrNoMatch lead to a second query,
// and its result comes through here again. If that query can't start, the loop goes round once
// more with an empty result and pass 1, which ends the run.
void CFindMusicProgressDlg::OnAlbumResult() {
    for (;;) {
        app_.ProcessAlbumResult(albumStatus_, albumFirst_.get(), albumGroups_.get());
        if (position() < maximum()) setPosition(position() + 1);
        if (app_.m_nAlbumPass == 2 && !app_.m_arrNoMatch.empty()) {
            if (app_.m_bAbort) {
                postOk();
                return;
            }
            // With 5 files, 2 of them unmatched and the bar at 4, this gives 5 - 2 + 4 = 7, within
            // the maximum of 12.
            const int done = static_cast<int>(app_.m_arrFindList.size()) -
                             static_cast<int>(app_.m_arrNoMatch.size()) + position();
            setPosition(std::min(maximum(), done));
            // The first pass's objects must not be processed twice, should the second query fail
            // to start.
            albumFirst_ = nullptr;
            albumGroups_ = nullptr;
            albumStatus_ = 1;
            // Set before the query, so that whatever comes next counts as the last pass and can't
            // start a third.
            app_.m_nAlbumPass = 1;
            if (StartSecondAlbumPass()) return;
            continue;
        }
        // After a cancel the bar stays where the work stopped.
        if (!app_.m_bAbort) setPosition(maximum());
        postOk();
        return;
    }
}

LRESULT CFindMusicProgressDlg::OnStartLookup() {
    return app_.RecognizeFiles(*this);
}

// Ends the dialog after the work is done. The guard is raised before any pumping, since a second
// OK may be waiting in the queue and would enter here again.
void CFindMusicProgressDlg::OnOK() {
    if (ending_) return;
    ending_ = true;
    pumpMessages();
    m_cancel->setEnabled(false);
    // Tag writing closes at once. In the other modes events are served in short slices, so the
    // dialog keeps painting during the pause; an okWaitMs of 0 skips it.
    if (m_nMode != 1 && okWaitMs > 0) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < okWaitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
        }
    }
    // done, not accept: accept is overridden to call OnOK, which would return at the guard.
    done(IDOK);
}

// Reached from the button, Escape and reject. Answering No changes nothing. Once the flag is up
// the question isn't asked again, and the button is disabled.
void CFindMusicProgressDlg::OnCancel() {
    const auto ask = [this](UINT id) {
        return AppMessageBox(app_, app_.loadString(id), MB_YESNO | MB_ICONINFORMATION, m_hWnd) ==
               IDYES;
    };
    switch (m_nMode) {
        case 1:
            if (!m_bStop && ask(IDS_WRITE_CANCEL)) {
                // Tag writing has its flag in the dialog. Modes 2 and 3 use the app's m_bAbort,
                // which the sink also passes on to the manager.
                m_bStop = 1;
                m_cancel->setEnabled(false);
            }
            break;
        case 2:
            if (!app_.m_bAbort && ask(IDS_ALBUM_CANCEL)) {
                app_.m_bAbort = 1;
                m_cancel->setEnabled(false);
            }
            break;
        case 3:
            if (!app_.m_bAbort && ask(IDS_LOOKUP_CANCEL)) {
                app_.m_bAbort = 1;
                m_cancel->setEnabled(false);
            }
            break;
        default:
            break;
    }
}

void CFindMusicProgressDlg::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        OnCancel();
        return;
    }
    QDialog::keyPressEvent(e);
}

// The frameless window has no title bar to drag. The native handle is null until the window has
// been created.
void CFindMusicProgressDlg::mousePressEvent(QMouseEvent* e) {
    // The whole face drags the dialog.
    if (e->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    QDialog::mousePressEvent(e);
}

// The app knows the window's handle from before the preparation until the end, and each way out
// clears it. Mode 1 isn't centred here; exec() shows it.
int CFindMusicProgressDlg::DoModal() {
    app_.m_hWndProgress = m_hWnd;
    if (!OnInitDialog()) {
        app_.m_hWndProgress = nullptr;
        return IDCANCEL;
    }
    if (m_nMode == 2 || m_nMode == 3) showCentred(app_.m_hWndOwner);
    const int r = exec();
    app_.m_hWndProgress = nullptr;
    return r;
}

// ---- the event sink ----------------------------------------------------------------------------

namespace {

// Receives the manager's events by number. It also answers to the event interface's own id, which
// a connection point asks for when it is advised.
class MusicIDSink : public com::ObjectRoot<MusicIDSink>, public IDispatch {
  public:
    using Interfaces =
        com::Interfaces<IDispatch, com::AsIid<DIID__ICDDBMusicIDManagerEvents, IDispatch>>;
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        if (!p) return E_INVALIDARG;
        // Arguments arrive last first: index them in declaration order.
        auto arg = [p](UINT i) -> VARIANT* {
            // With three arguments, arg(0) is rgvarg[2] and arg(2) is rgvarg[0]; an index past the
            // end gives null.
            return i < p->cArgs ? &p->rgvarg[p->cArgs - 1 - i] : nullptr;
        };
        // Null unless the argument is a reference to a long, so an event of another shape is never
        // written through.
        auto stopFlag = [&](UINT i) -> LONG* {
            VARIANT* v = arg(i);
            return v && v->vt == (VT_BYREF | VT_I4) ? v->plVal : nullptr;
        };
        auto number = [&](UINT i) -> LONG {
            VARIANT* v = arg(i);
            return v && v->vt == VT_I4 ? v->lVal : 0;
        };
        // This carries a cancel to the manager: the app's abort flag is copied into the event's
        // stop argument.
        auto answerStop = [&](LONG* stop) {
            if (stop) *stop = app->m_bAbort;
        };
        switch (id) {
            case kEventMusicIdStatus:
                TraceLine(u"MusicID status: " + std::u16string(MusicIDStatusName(number(0))));
                answerStop(stopFlag(2));
                break;
            case kEventAlbumIdStatus:
                TraceLine(u"AlbumID status: " + std::u16string(MusicIDStatusName(number(0))));
                answerStop(stopFlag(4));
                break;
            case kEventProgressStep:
                if (dialog && dialog->hasWindow()) dialog->setPosition(dialog->position() + 1);
                break;
            case kEventAlbumIdResult:
                // Just stores and posts, so the processing, and perhaps a second query, runs after
                // the manager's call has returned.
                if (dialog && dialog->hasWindow()) {
                    VARIANT* first = arg(1);
                    VARIANT* groups = arg(2);
                    dialog->SetAlbumResult(
                        number(0), first && first->vt == VT_DISPATCH ? first->pdispVal : nullptr,
                        groups && groups->vt == VT_DISPATCH ? groups->pdispVal : nullptr);
                    PostMessageW(dialog->messageWindow(), UWM_FINDMUSIC_ALBUM_RESULT, 0, 0);
                }
                break;
            case kEventFingerprintRequest: {
                VARIANT* path = arg(0);
                VARIANT* out = arg(1);
                LONG* stop = stopFlag(2);
                if (dialog && dialog->hasWindow() && path && path->vt == VT_BSTR && out &&
                    out->vt == (VT_BYREF | VT_UNKNOWN) && out->ppunkVal) {
                    try {
                        // A snapshot of the stop value as the event brought it; a cancel during
                        // the fingerprint doesn't change this copy.
                        const std::int32_t abort = stop ? *stop : 0;
                        // Exceptions end here, because they must not cross the COM call back into
                        // the manager.
                        app->CallGetFingerprint(path->bstrVal, builder.get(), out->ppunkVal,
                                                &abort);
                    } catch (...) {
                    }
                }
                answerStop(stop);
                break;
            }
            case kEventFileInfoRequest: {
                VARIANT* path = arg(0);
                VARIANT* out = arg(1);
                LONG* stop = stopFlag(2);
                if (out && out->vt == (VT_BYREF | VT_DISPATCH) && out->ppdispVal) {
                    *out->ppdispVal = nullptr;
                    if (dialog && dialog->hasWindow() && path && path->vt == VT_BSTR) {
                        std::u16string p(com::bstrText(path->bstrVal));
                        // Without a dot rfind gives npos, min turns it into the length, and the
                        // extension is empty. "a.b.WMA" gives ".WMA", lowered below to ".wma".
                        std::u16string ext = p.substr(std::min(p.size(), p.rfind(u'.')));
                        for (char16_t& c : ext)
                            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
                        const bool wma = ext == u".wma";
                        com::ComPtr<IMusicTagObject> tag;
                        if (SUCCEEDED(tag.createInstance(wma ? CLSID_WmaTagObject
                                                             : CLSID_MusicTagObject)) &&
                            tag) {
                            const bool loaded = SUCCEEDED(tag->Load(path->bstrVal, 1));
                            // A WMA object is handed over even if loading failed, any other only
                            // once loaded. detach passes the reference to the caller.
                            if (wma || loaded) *out->ppdispVal = tag.detach();
                        }
                    }
                }
                answerStop(stop);
                break;
            }
            default:
                break;
        }
        return S_OK;
    }

    // Plain pointers: the sink owns neither the app nor the dialog, so DetachMusicIDSink has to
    // clear the dialog before it goes away.
    CFindMusic* app = nullptr;
    CFindMusicProgressDlg* dialog = nullptr;
    com::ComPtr<IFingerprintBuilder> builder;
    com::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
};

}  // namespace

// Null means the sink object couldn't be made. A sink that couldn't be connected is still
// returned.
com::ComPtr<IDispatch> CreateMusicIDSink(CFindMusic& app, CFindMusicProgressDlg* dialog,
                                         IFingerprintBuilder* builder) {
    com::ComPtr<com::Object<MusicIDSink>> sink;
    if (FAILED(com::createObject<MusicIDSink>(sink))) return nullptr;
    sink->app = &app;
    sink->dialog = dialog;
    sink->builder = builder;
    auto container = app.m_pManager.as<IConnectionPointContainer>();
    if (container &&
        SUCCEEDED(
            container->FindConnectionPoint(DIID__ICDDBMusicIDManagerEvents, sink->point.put())) &&
        sink->point) {
        // Without a successful Advise there is no cookie to give back, so the point is dropped and
        // the detach skips Unadvise.
        if (FAILED(sink->point->Advise(static_cast<IDispatch*>(sink.get()), &sink->cookie)))
            sink->point = nullptr;
    }
    return com::ComPtr<IDispatch>(static_cast<IDispatch*>(sink.get()));
}

// The cast requires a sink made by CreateMusicIDSink. Dialog and builder are cleared before
// Unadvise, so an event during that call already finds them gone. Releasing the point also breaks
// the circle in which sink and connection point hold each other.
void DetachMusicIDSink(IDispatch* sink) {
    if (!sink) return;
    auto* s = static_cast<MusicIDSink*>(sink);
    s->dialog = nullptr;
    s->builder = nullptr;
    try {
        if (s->point) s->point->Unadvise(s->cookie);
    } catch (...) {
    }
    s->point = nullptr;
}

}  // namespace talmo::songinfo
