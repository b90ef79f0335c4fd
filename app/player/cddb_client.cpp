/*
 * Identifies audio CDs through the Windows identification service (a COM control) and copies
 * album, artist, genre and track titles into the drive's record. SetClientInfo has to come before
 * Start, because initialising the control hands over those strings. StartLookup then runs the slow
 * part on a worker thread, which reads the disc's table of contents through MCI, asks the service
 * and posts a result message to the owner window. ChooseMatch continues from the state left in the
 * record: it applies a single match, lets the user pick among several, or turns to the service's
 * own dialog. The mutex guards the list of thread handles and the set of drive letters being
 * looked up. Service failures travel as ComError inside the functions and end in a trace line or a
 * changed look-up state.
 */
#include "cddb_client.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app_services.h"
#include "cddb_match_dlg.h"
#include "disc_info_sheet.h"
#include "registry_access.h"
#include "shell_host.h"
#include "utils.h"
#include "win/mci.h"
#include "win/thread.h"
#include "win/utf.h"

using talmo::com::Bstr;
using talmo::com::check;
using talmo::com::ComError;
using talmo::com::ComPtr;

namespace {

constexpr UINT kStringNone = 445;
constexpr UINT kStringNotReady = 573;
// Both flags of the service's disc dialog allow the disc to be sent.
constexpr LONG kSendFlags = 0x500;

// The service's language id of an interface language (lower case).
const char16_t* languageId(const std::u16string& language) {
    // The match is exact, so the argument must already be lower case: "jpn" gives "44", while a
    // language outside the table, such as "ita", falls through to "1", the same id as "eng".
    static const struct {
        const char16_t* language;
        const char16_t* id;
    } table[] = {{u"kor", u"48"}, {u"eng", u"1"},  {u"jpn", u"44"}, {u"fre", u"26"},
                 {u"ger", u"30"}, {u"chs", u"13"}, {u"cht", u"55"}};
    for (const auto& row : table)
        if (language == row.language) return row.id;
    return u"1";
}

bool sameIgnoringCase(std::u16string_view a, std::u16string_view b) {
    return talmo::toLowerCase(a) == talmo::toLowerCase(b);
}

// The text of a getter; raises on a failure.
template <class T>
std::u16string text(T* object, HRESULT (T::*get)(BSTR*)) {
    // Works for any getter that fills a BSTR: the member pointer is called on the object and the
    // Bstr owns the returned string until it is copied out. Callers need a surrounding catch for
    // ComError.
    Bstr value;
    check((object->*get)(value.put()));
    return value.str();
}

// An id named through one of the service's lists; string 445 for an empty id.
template <class List>
std::u16string nameOf(List* list, const std::u16string& id) {
    // An empty id is answered without asking the service, so a disc with no genre does not end up
    // in the caller's error path.
    if (id.empty()) return LoadResString(kStringNone);
    Bstr name;
    check(list->GetName(Bstr(id), name.put()));
    return name.str();
}

// The wait cursor is the GUI thread's: a worker asks for it there.
void waitCursorFromWorker(bool wait) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Queued, so the worker never waits for the GUI thread. A blocking call could deadlock when
    // that thread is itself sitting in WaitForLookups. Queued calls keep their order, so the begin
    // request runs before the matching end request.
    QMetaObject::invokeMethod(
        app,
        [wait] {
            if (IShellHost* host = GetShellHost())
                wait ? host->BeginWaitCursor() : host->EndWaitCursor();
        },
        Qt::QueuedConnection);
}

}  // namespace

// What one worker needs, gathered on the starting thread. The control is held by a reference of
// its own, and the record is a plain pointer that must stay valid until the thread ends.
struct CCddbClient::LookupJob {
    CCddbClient* client = nullptr;
    CCDDriveInfo* record = nullptr;
    ComPtr<IIdentifyControl> control;
    HWND owner = nullptr;
    char16_t letter = 0;
};

CCddbClient::CCddbClient(IPlaybackEngine& engine) : m_engine(engine) {}

CCddbClient::~CCddbClient() {
    // No look-up may outlive the client or the drive record it works on.
    WaitForLookups();
    if (m_pControl) {
        // A failing close changes nothing: the control goes either way.
        m_pControl->Close();
        m_pControl.reset();
    }
}

void CCddbClient::SetClientInfo(const std::u16string& id, const std::u16string& tag,
                                const std::u16string& version, const std::u16string& extra) {
    // These are only stored here. Init passes them to the control once, so values set after a
    // successful Start do not reach it.
    m_bstrClientID = Bstr(id);
    m_bstrClientTag = Bstr(tag);
    m_bstrVersion = Bstr(version);
    m_bstrExtra = Bstr(extra);
}

void CCddbClient::Start() {
    Init();
}

HWND CCddbClient::OwnerHwnd() const {
    return m_pOwnerWnd ? m_pOwnerWnd->GetSafeHwnd() : nullptr;
}

HWND CCddbClient::ProgramOwner() const {
    return m_getProgramOwner ? m_getProgramOwner() : nullptr;
}

void CCddbClient::Init() {
    // A second call does nothing once a control exists, which makes repeated starts harmless.
    if (m_pControl) return;
    ComPtr<IIdentifyControl> control;
    HRESULT hr =
        m_createControl
            ? m_createControl(control.put())
            : CoCreateInstance(CLSID_IdentifyControl, nullptr,
                               CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                               IID_IIdentifyControl, control.putVoid());
    if (FAILED(hr) || !control) {
        // Without the service the client reports no control everywhere.
        ShellTrace("CDDB: no control (" + std::to_string(hr) + ")");
        return;
    }
    m_pControl = control;
    if (FAILED(
            m_pControl->Initialize(m_bstrClientID, m_bstrClientTag, m_bstrVersion, m_bstrExtra))) {
        ShellTrace("CDDB: the service did not initialise");
        return;
    }
    try {
        ComPtr<IIdentifyOptions> options;
        check(m_pControl->GetOptions(options.put()));
        // A control that hands out no options object keeps its own settings, and the owner window
        // is not set here either.
        if (options) {
            const std::u16string folder = GetProgramFolder() + u"\\";
            const std::u16string current = text(options.get(), &IIdentifyOptions::get_Folder);
            // The folder is written only when it differs, and case does not count as a difference:
            // "C:\APP\" and "c:\app\" are taken as the same folder.
            if (current.empty() || !sameIgnoringCase(current, folder))
                check(options->put_Folder(Bstr(folder)));
            check(options->put_ValueA(0x7000));
            check(options->put_ValueB(0));
            check(options->put_LanguageId(Bstr(languageId(GetUILanguage()))));
            // The changed options object is handed back to the control after all its values are
            // set.
            check(m_pControl->SetOptions(options));
            check(m_pControl->SetOwnerWindow(OwnerHwnd(), 0));
        }
    } catch (const ComError& e) {
        ShellTrace("CDDB: options failed (" + std::string(e.what()) + ")");
        // Dropping the control here makes every later entry point treat the service as absent,
        // since they test this pointer first.
        m_pControl.reset();
    }
}

ComPtr<IIdentifyControl> CCddbClient::GetControl() {
    if (!m_pControl) return nullptr;
    LONG ready = 0;
    // The answers only drive this second query. The control is returned whatever they are, so a
    // non-null result does not tell the caller that the service is ready.
    if (SUCCEEDED(m_pControl->GetReadyState(0, &ready)) && ready == 0)
        m_pControl->GetReadyState(1, &ready);
    return m_pControl;
}

void CCddbClient::ReapFinishedLookups() {
    std::lock_guard lock(m_lookupMutex);
    for (auto it = m_lookupThreads.begin(); it != m_lookupThreads.end();) {
        // A zero timeout only tests whether the thread has ended, so this never blocks. Running it
        // before each new look-up keeps finished handles from piling up.
        if (WaitForSingleObject(*it, 0) == WAIT_OBJECT_0) {
            CloseHandle(*it);
            it = m_lookupThreads.erase(it);
        } else {
            ++it;
        }
    }
}

void CCddbClient::WaitForLookups() {
    std::vector<HANDLE> threads;
    {
        std::lock_guard lock(m_lookupMutex);
        // The handles are taken out under the lock, but the waiting is done without it: a
        // finishing worker needs the same mutex to remove its letter, and waiting while holding it
        // would deadlock.
        threads.swap(m_lookupThreads);
    }
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

// Returns 1 only when a worker was started. A 0 means that no result message will follow from this
// call.
int CCddbClient::StartLookup(char16_t letter) {
    if (!m_pControl) return 0;
    LONG ready = 0;
    if (FAILED(m_pControl->GetReadyState(0, &ready))) return 0;
    if (ready == 0) {
        m_pControl->SetOwnerWindow(ProgramOwner(), 0);
        AppMessageBox(kStringNotReady, MB_ICONINFORMATION, ProgramOwner());
        return 0;
    }
    // An unknown drive is not refused here. The null record travels with the job, and RunLookup
    // reports it through the usual message as kCddbResultNoDrive.
    CCDDriveInfo* record = m_engine.GetCDDrive(m_engine.GetCDDriveIndex(letter));
    ReapFinishedLookups();
    auto job = std::make_unique<LookupJob>();
    job->client = this;
    job->record = record;
    job->control = m_pControl;
    job->owner = OwnerHwnd();
    // The record's own letter is preferred, so the duplicate check and the posted result name the
    // drive the same way.
    job->letter = record ? record->m_chLetter : letter;
    // Held until the function returns, across the thread's creation. Even a worker that finishes
    // at once must wait in its finish step, so its letter is entered before it is erased, and the
    // job it owns is still alive when the letter is read below.
    std::lock_guard lock(m_lookupMutex);
    if (m_runningLetters.count(job->letter)) {
        ShellTrace(u"CDDB: a look-up of " + std::u16string(1, job->letter) + u": already runs");
        return 0;
    }
    HANDLE thread = CreateThread(nullptr, 0, &CCddbClient::LookupThreadProc, job.get(), 0, nullptr);
    if (!thread) return 0;
    m_runningLetters.insert(job->letter);
    // From here the worker owns the job. Release comes only after the thread exists, so a failed
    // CreateThread still frees the job here.
    job.release();
    m_lookupThreads.push_back(thread);
    return 1;
}

DWORD CCddbClient::LookupThreadProc(LPVOID parameter) {
    // Takes over the job released by StartLookup and deletes it when the thread function ends,
    // whichever way the look-up went.
    std::unique_ptr<LookupJob> job(static_cast<LookupJob*>(parameter));
    waitCursorFromWorker(true);
    RunLookup(*job);
    waitCursorFromWorker(false);
    return 0;
}

void CCddbClient::RunLookup(LookupJob& job) {
    CCDDriveInfo* record = job.record;
    WPARAM result = kCddbResultDone;
    // Every exit goes through this step once. The result is captured by reference, so the value
    // set just before the call is what gets posted.
    auto finish = [&] {
        job.control.reset();
        {
            std::lock_guard lock(job.client->m_lookupMutex);
            // The letter is freed before the message is posted, so the receiver can start another
            // look-up of the same drive straight away.
            job.client->m_runningLetters.erase(job.letter);
        }
        // Posted rather than sent, because a send would wait for the window's thread, which may be
        // waiting for this worker.
        PostMessageW(job.owner, UWM_CDDB_RESULT, result, static_cast<LPARAM>(job.letter));
    };
    // Clears the outcome of an earlier look-up, so a failure to open the drive does not leave an
    // old match state behind.
    if (record) record->m_nLookupState = kLookupNone;
    if (!record || !job.control) {
        result = kCddbResultNoDrive;
        return finish();
    }
    const char16_t element[2] = {record->m_chLetter, 0};
    // With MCI_OPEN_TYPE_ID the device type field carries a numeric id in place of a string
    // pointer, hence the cast. The element string names the drive.
    MCI_OPEN_PARMSW open{0, 0,
                         reinterpret_cast<LPCWSTR>(static_cast<DWORD_PTR>(MCI_DEVTYPE_CD_AUDIO)),
                         element, nullptr};
    // MCI_WAIT makes the call return only when the device is open, so its id can be used at once.
    // From here on each path has to close the device.
    if (mciSendCommandW(
            0, MCI_OPEN,
            MCI_OPEN_TYPE | MCI_OPEN_TYPE_ID | MCI_OPEN_ELEMENT | MCI_OPEN_SHAREABLE | MCI_WAIT,
            reinterpret_cast<DWORD_PTR>(&open)) != 0) {
        result = kCddbResultNoDrive;
        return finish();
    }
    try {
        Bstr toc;
        check(job.control->GetMciToc(static_cast<LONG>(open.wDeviceID), toc.put()));
        // Kept in the record because AskService needs it later, when the device is closed again.
        record->m_bstrToc = toc.str();
        LONG state = kLookupNone;
        check(job.control->LookupToc(toc, 0, &state));
        record->m_nLookupState = state;
        for (std::u16string* field :
             {&record->m_strAlbum, &record->m_strArtist, &record->m_strGenre,
              &record->m_strCategory2, &record->m_strDiscText1, &record->m_strDiscText2,
              &record->m_strDiscText3})
            field->clear();
        // The titles belong to the disc that was in the drive before: they go with its texts.
        record->m_arTrackTitles.clear();
        if (state == kLookupOne || state == kLookupSeveral) {
            ComPtr<IDispatch> match;
            check(job.control->GetMatch(match.put()));
            // The same call returns either a disc or a list of discs, and only the state tells
            // which. With several matches the single disc is reset, so an earlier one cannot pass
            // for the user's choice.
            if (state == kLookupOne) {
                record->m_pDisc = ComPtr<IUnknown>(match.get());
            } else {
                record->m_pDisc.reset();
                record->m_pDiscs = ComPtr<IUnknown>(match.get());
            }
        }
    } catch (const ComError& e) {
        ShellTrace("CDDB: the look-up failed (" + std::string(e.what()) + ")");
        mciSendCommandW(open.wDeviceID, MCI_CLOSE, MCI_WAIT, 0);
        result = kCddbResultError;
        return finish();
    }
    mciSendCommandW(open.wDeviceID, MCI_CLOSE, MCI_WAIT, 0);
    // One match and several matches both post kCddbResultDone. The receiver learns the difference
    // from the record's state, which ChooseMatch switches on.
    result = record->m_nLookupState == kLookupNoMatch ? kCddbResultNoMatch : kCddbResultDone;
    finish();
}

ComPtr<IIdentifyDisc> CCddbClient::AskService(CCDDriveInfo* record) {
    try {
        ComPtr<IIdentifyControl> control;
        check(m_pControl.queryInterface(control));
        check(control->SetOwnerWindow(OwnerHwnd(), 0));
        ComPtr<IIdentifyDisc> disc;
        check(control->GetDiscFromToc(Bstr(record->m_bstrToc), Bstr(u""), 0, disc.put()));
        LONG flags = 0;
        check(control->ShowDiscDialog(disc, 2, &flags));
        // Both bits must be set: flags of 0x501 submit the disc, 0x100 alone does not. A failing
        // submission lands in the catch below, so the disc is then not used either.
        if ((flags & kSendFlags) == kSendFlags) check(control->SubmitDisc(disc, 0));
        return disc;
    } catch (const ComError& e) {
        ShellTrace("CDDB: the service offered no disc (" + std::string(e.what()) + ")");
        return nullptr;
    }
}

void CCddbClient::UseDisc(CCDDriveInfo* record, ComPtr<IIdentifyDisc> disc) {
    try {
        const std::u16string discId = text(disc.get(), &IIdentifyDisc::get_DiscId);
        const std::u16string releaseId = text(disc.get(), &IIdentifyDisc::get_ReleaseId);
        // Only a disc with both ids is exchanged for its full version. One that lacks either is
        // applied as it stands.
        if (!discId.empty() && !releaseId.empty()) {
            ComPtr<IIdentifyDisc> full;
            check(m_pControl->GetFullDisc(disc, 0, full.put()));
            disc = full;
        }
        record->m_pDisc = ComPtr<IUnknown>(disc.get());
    } catch (const ComError& e) {
        ShellTrace("CDDB: the chosen disc could not be read (" + std::string(e.what()) + ")");
        record->m_nLookupState = kLookupNoMatch;
        return;
    }
    ApplyResult(record);
}

void CCddbClient::ChooseMatch(CCDDriveInfo* record) {
    if (!m_pControl || !record) return;
    switch (record->m_nLookupState) {
        case kLookupOne:
            ApplyResult(record);
            return;
        case kLookupSeveral: {
            // A positive answer is passed on as the item number in the list, -1 asks the service
            // for a disc, and 0 selects nothing, which ends as no match.
            const int chosen = ShowMatchDialog(record, OwnerHwnd());
            ComPtr<IIdentifyDisc> disc;
            if (chosen > 0) {
                try {
                    ComPtr<IIdentifyDiscList> list;
                    check(record->m_pDiscs.queryInterface(list));
                    check(list->get_Item(chosen, disc.put()));
                } catch (const ComError&) {
                    disc.reset();
                }
            } else if (chosen == -1) {
                disc = AskService(record);
            }
            if (!disc) {
                record->m_nLookupState = kLookupNoMatch;
                return;
            }
            // When this succeeds the state becomes kLookupOne, so choosing again applies the same
            // disc without showing the dialog.
            UseDisc(record, disc);
            return;
        }
        default: {
            // Set before asking, so it stands if the service offers nothing. A disc that is
            // applied replaces it with kLookupOne.
            record->m_nLookupState = kLookupNoMatch;
            if (ComPtr<IIdentifyDisc> disc = AskService(record)) UseDisc(record, disc);
            return;
        }
    }
}

void CCddbClient::ApplyResult(CCDDriveInfo* record) {
    if (!record) return;
    record->m_arTrackTitles.clear();
    try {
        ComPtr<IIdentifyGenreList> genres;
        ComPtr<IIdentifySecondList> seconds;
        // Both lists, the disc and its track count are fetched before any text is assigned, so a
        // failure up to there leaves the record's album texts as they were.
        check(m_pControl->GetGenreList(0, genres.put()));
        check(m_pControl->GetSecondList(0, seconds.put()));
        ComPtr<IIdentifyDisc> disc;
        check(record->m_pDisc.queryInterface(disc));
        LONG count = 0;
        check(disc->get_TrackCount(&count));
        record->m_strAlbum = text(disc.get(), &IIdentifyDisc::get_Title);
        record->m_strArtist = text(disc.get(), &IIdentifyDisc::get_Artist);
        record->m_strGenre = nameOf(genres.get(), text(disc.get(), &IIdentifyDisc::get_GenreId));
        record->m_strCategory2 =
            nameOf(seconds.get(), text(disc.get(), &IIdentifyDisc::get_SecondCategoryId));
        record->m_strDiscText1 = text(disc.get(), &IIdentifyDisc::get_Label);
        record->m_strDiscText2 = text(disc.get(), &IIdentifyDisc::get_Year);
        record->m_strDiscText3 = text(disc.get(), &IIdentifyDisc::get_Disambiguation);
        // The service counts tracks from 1 and the vector from 0: with 12 tracks, GetTrack runs
        // from 1 to 12 and the titles land at 0 to 11.
        for (LONG i = 1; i <= count; ++i) {
            ComPtr<IIdentifyTrack> track;
            check(disc->GetTrack(i, track.put()));
            record->m_arTrackTitles.push_back(text(track.get(), &IIdentifyTrack::get_Title));
        }
        record->m_nLookupState = kLookupOne;
    } catch (const ComError& e) {
        ShellTrace("CDDB: the disc could not be applied (" + std::string(e.what()) + ")");
        record->m_nLookupState = kLookupNoMatch;
    }
}

int CCddbClient::ShowMatchDialog(CCDDriveInfo* record, HWND) {
    // Without a list or a control the answer is 0, which ChooseMatch handles like a dialog that
    // chose nothing.
    if (!record || !record->m_pDiscs || !m_pControl) return 0;
    ComPtr<IIdentifyDiscList> discs;
    if (FAILED(record->m_pDiscs.queryInterface(discs))) return 0;
    ComPtr<IIdentifyLists> lists;
    m_pControl.queryInterface(lists);
    CCddbMatchDlg dialog(discs, lists);
    return dialog.DoModal();
}

void CCddbClient::ShowDiscInfoSheet(CCDDriveInfo* record, int track) {
    // Track titles are the sign that a disc has been applied, so without them there is no sheet to
    // show.
    if (!record || record->m_arTrackTitles.empty() || !m_pControl) return;
    CDiscInfoSheet sheet(LoadResString(612), ProgramOwner(), 0);
    sheet.m_bNoApplyButton = true;
    sheet.m_nCurrentTrack = track;
    sheet.m_strAlbum = record->m_strAlbum;
    sheet.m_strArtist = record->m_strArtist;
    sheet.m_strDiscText1 = record->m_strDiscText1;
    sheet.m_strDiscText2 = record->m_strDiscText2;
    sheet.m_strGenre = record->m_strGenre;
    sheet.m_strDiscText3 = record->m_strDiscText3;
    ComPtr<IIdentifyDisc> disc;
    record->m_pDisc.queryInterface(disc);
    if (disc) {
        // The sheet works without them: it then shows the record's texts only.
        disc->get_Tracks(sheet.m_pTracks.put());
        disc->get_Labels(sheet.m_pLabels.put());
    }
    sheet.m_pControl = m_pControl;
    sheet.m_pDisc = disc;
    sheet.m_arTrackTitles = record->m_arTrackTitles;
    // Modal, so the sheet gets all its texts and interfaces beforehand, and its references last
    // until it is closed.
    sheet.DoModal();
}

void CCddbClient::ControlCommand51() {
    if (m_pControl) m_pControl->Command51();
}

void CCddbClient::ControlCommand52() {
    if (m_pControl) m_pControl->Command52();
}
