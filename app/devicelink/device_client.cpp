/*
 * Creates the portable-player control through COM, hooks event sinks to two of its children, and
 * ties the song library to the database whose path the control reports. A message window carries
 * posted events, timers and held messages into WindowProc, which finds the client through the
 * window's user data. CreateControl has to succeed in getting the content utilities before
 * OpenMusicDB can learn its path. DestroyControl undoes the work in order: database, sinks,
 * interfaces, then COM, and the destructor does the same for whatever is still left. Messages for
 * the user wait in one queue until the windows are made.
 */
#include "device_client.h"

#include <chrono>
#include <set>
#include <string>

#include "common/message_window.h"
#include "copy_temporaries.h"
#include "event_sinks.h"
#include "id_texts.h"
#include "shell_host.h"
#include "win/comutil.h"
#include "win/handle.h"
#include "win/objbase.h"
#include "win/ocidl.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

using talmo::com::ComPtr;

constexpr char16_t kWindowClass[] = u"TalmoDeviceClientWnd";
constexpr UINT_PTR kCrawlTimerID = 1;

// Finds the connection point of `events` on a child of the control.
ComPtr<IConnectionPoint> connectionPoint(IDispatch* child, REFIID events) {
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    // An empty pointer answers a null child, a child without connection points and one that does
    // not offer these events alike, so callers need only one test before they advise or unadvise.
    if (!child || FAILED(child->QueryInterface(IID_IConnectionPointContainer, container.putVoid())))
        return point;
    if (FAILED(container->FindConnectionPoint(events, point.put()))) point.reset();
    return point;
}

}  // namespace

void devicelink::PumpWaitingMessages() {
    const talmo::thread::PumpResult pumped = talmo::thread::pumpPendingMessages();
    // The pump has already taken the quit message off the queue; without posting it again the
    // outer message loop would never see it and the program would keep running.
    if (pumped.quit) PostQuitMessage(pumped.exitCode);
}

CDeviceClient::CDeviceClient(OPTION_INFO& options)
    : m_option(options), m_owner(GetCurrentThreadId()) {
    m_songs.SetDeviceLink(this);
    m_songs.SetMusicDB(&m_db);
    m_songs.SetOptions(&m_option);
    m_hWnd = talmo::common::CreateMessageWindow(kWindowClass, &CDeviceClient::WindowProc);
    // Messages that arrive while the window is being created find no user data, so WindowProc has
    // to cope with a null client. If the window could not be made, m_hWnd stays null and tellSoon
    // shows its text directly.
    if (m_hWnd) SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

CDeviceClient::~CDeviceClient() {
    // The worker holds nothing of this client; it is stopped and waited for all the same, so
    // that no walk outlives the program's hold on the player.
    m_pTemporariesSweep.reset();
    if (m_hWnd) {
        // Destroying the window sends it further messages; with the user data cleared first,
        // WindowProc no longer reaches into a client that is half taken down.
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
    }
    // A client dropped without DestroyControl still takes its sinks out of the control first:
    // the control outlives them when anyone else holds it, and would call freed sinks.
    try {
        unadvise(m_pContentUtilsSink, m_pContentUtils.get());
        unadvise(m_pPortableSink, m_pPortable.get());
    } catch (...) {
    }
    // Usually empty by now, since unadvise resets the sink it is given. They still hold something
    // when a call above threw, because the catch skips the rest of that block.
    m_pContentUtilsSink.reset();
    m_pPortableSink.reset();
    m_pStatusThread.reset();
    releaseInterfaces();
    if (m_bComInitialized) CoUninitialize();
}

LRESULT CALLBACK CDeviceClient::WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CDeviceClient*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (msg == CEventSink::kPostedEvent) {
        // Called even when the client is gone, with null sinks, so that lParam still reaches the
        // code that knows what was posted.
        CEventSink::deliverPosted(self ? self->m_pContentUtilsSink.get() : nullptr,
                                  self ? self->m_pPortableSink.get() : nullptr, lParam);
        return 0;
    }
    if (msg == kTemporariesSwept) {
        if (self) self->noteSweptTemporaries();
        return 0;
    }
    if (msg == kTellHeld) {
        if (self) self->tellHeld();
        return 0;
    }
    if (msg == WM_TIMER && wParam == kCrawlTimerID) {
        // The delayed crawl is one-shot: it runs here, on the user-interface thread.
        KillTimer(hWnd, kCrawlTimerID);
        if (self) {
            // The timer is already killed, so its id is forgotten before the crawl starts; the
            // member must not name a timer that no longer exists.
            self->m_nCrawlTimer = 0;
            self->CrawlPortable(0);
        }
        return 0;
    }
    if (msg == WM_TIMER && wParam == kConnectTimerID) {
        // The player's pause after its connect is over: the connection goes on, once.
        KillTimer(hWnd, kConnectTimerID);
        if (self) self->finishConnect();
        return 0;
    }
    if (msg == WM_TIMER && wParam == kDisconnectTimerID) {
        KillTimer(hWnd, kDisconnectTimerID);
        // KillTimer does not take back a WM_TIMER that is already queued, so the flag decides
        // whether the disconnect is still wanted when the message arrives.
        if (self && self->m_bDisconnectPending) self->finishDisconnect();
        return 0;
    }
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

void CDeviceClient::note(std::u16string_view line) {
    if (trace) trace(line);
}

void CDeviceClient::releaseInterfaces() {
    // The child interfaces are let go before the application object they came from. Resetting an
    // empty pointer does nothing, so this may run again after DestroyControl.
    m_pContentSync.reset();
    m_pPreferences.reset();
    m_pPortable.reset();
    m_pContentUtils.reset();
    m_pAppCtrl.reset();
}

HRESULT CDeviceClient::CreateControl() {
    // COM is initialised once however often the control is created. The flag pairs this with a
    // single CoUninitialize, in DestroyControl or, failing that, in the destructor.
    if (!m_bComInitialized) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        m_bComInitialized = true;
    }
    // The control opens the library file too: it is compacted before anything holds it.
    const auto t0 = std::chrono::steady_clock::now();
    m_db.CompactDatabase();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    note(u"CompactDatabase " + talmo::toUtf16(std::to_string(ms)) + u" ms");
    // Cleared for each attempt, so a text found here afterwards belongs to the latest creation; it
    // stays empty when the failure came without a description.
    m_strControlFailure.clear();
    try {
        // What the creation reports of its failure is its own, not an earlier call's.
        talmo::com::clearErrorInfo();
        HRESULT hr = CoCreateInstance(CLSID_PCAppCtrl6_CE001, nullptr,
                                      CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                      IID_IPCAppCtrl6_CE001, m_pAppCtrl.putVoid());
        if (FAILED(hr)) {
            m_pAppCtrl.reset();
            talmo::com::ErrorDetails details;
            if (talmo::com::takeErrorInfo(&details)) m_strControlFailure = details.description;
            note(u"CreateControl " + talmo::toUtf16(std::to_string(static_cast<long>(hr))) +
                 (m_strControlFailure.empty() ? u"" : u": " + m_strControlFailure));
            return hr;
        }
        if (SUCCEEDED(m_pAppCtrl->get_ContentUtils(m_pContentUtils.put()))) {
            // The sink is kept even when no connection point is found: it then simply gets no
            // events, and the creation goes on.
            m_pContentUtilsSink = std::make_unique<CContentUtilsEventSink>(this);
            if (auto point = connectionPoint(m_pContentUtils.get(), m_pContentUtilsSink->events()))
                point->Advise(m_pContentUtilsSink->Advised(), &m_pContentUtilsSink->m_dwCookie);
        } else {
            m_pContentUtils.reset();
        }
        if (SUCCEEDED(m_pAppCtrl->get_Portable(m_pPortable.put()))) {
            m_pPortableSink = std::make_unique<CPortableEventSink>(this);
            if (auto point = connectionPoint(m_pPortable.get(), m_pPortableSink->events()))
                point->Advise(m_pPortableSink->Advised(), &m_pPortableSink->m_dwCookie);
        } else {
            m_pPortable.reset();
        }
        if (FAILED(m_pAppCtrl->get_Preferences(m_pPreferences.put()))) m_pPreferences.reset();
        // This call's result becomes the answer of the whole method. Missing content utilities,
        // portable or preferences only leave their pointers empty, while a missing content sync is
        // reported as a failure, with the interfaces already obtained still held.
        hr = m_pAppCtrl->get_ContentSync(m_pContentSync.put());
        if (FAILED(hr)) m_pContentSync.reset();
        note(u"CreateControl " + talmo::toUtf16(std::to_string(static_cast<long>(hr))));
        return hr;
    } catch (const talmo::com::ComError& e) {
        note(u"CreateControl failed " +
             talmo::toUtf16(std::to_string(static_cast<long>(e.error()))));
        return E_FAIL;
    } catch (...) {
        note(u"CreateControl failed");
        return E_FAIL;
    }
}

void CDeviceClient::unadvise(std::unique_ptr<CEventSink>& sink, IDispatch* child) {
    // A sink already gone makes this a no-op, which is why the destructor can repeat what
    // DestroyControl did. The pointer comes by reference, so the client's own member is empty
    // afterwards.
    if (!sink) return;
    if (auto point = connectionPoint(child, sink->events())) point->Unadvise(sink->m_dwCookie);
    sink->m_dwCookie = CEventSink::kNotAdvised;
    // A call the control is making on another thread ends before the sink goes.
    sink->Detach();
    sink.reset();
}

void CDeviceClient::DestroyControl() {
    CloseMusicDB();
    unadvise(m_pContentUtilsSink, m_pContentUtils.get());
    // The cancel goes out while the portable sink is still advised. Both flags drop only if the
    // control accepts it; on a failure, an exception or a missing interface they stay at 1.
    if (m_pPortableSink && m_bTransferring == 1) {
        m_bCancelRequested = 1;
        try {
            if (auto portable = GetPortable(); portable && SUCCEEDED(portable->transferCancel()))
                m_bTransferring = m_bCancelRequested = 0;
        } catch (...) {
        }
    }
    unadvise(m_pPortableSink, m_pPortable.get());
    // The interfaces go before COM is uninitialised on this thread, not after.
    releaseInterfaces();
    if (m_bComInitialized) {
        CoUninitialize();
        m_bComInitialized = false;
    }
}

talmo::com::ComPtr<IPCContentUtils6_CE001> CDeviceClient::GetContentUtils() {
    ComPtr<IPCContentUtils6_CE001> utils;
    // The member is held through a more general interface, so each call asks for the specific one
    // and hands out a reference of its own. Empty means no control or one that does not support
    // it; callers must test before use.
    if (m_pContentUtils &&
        FAILED(m_pContentUtils->QueryInterface(IID_IPCContentUtils6_CE001, utils.putVoid())))
        utils.reset();
    return utils;
}

talmo::com::ComPtr<IPCPortable6_CE001> CDeviceClient::GetPortable() {
    ComPtr<IPCPortable6_CE001> portable;
    if (m_pPortable &&
        FAILED(m_pPortable->QueryInterface(IID_IPCPortable6_CE001, portable.putVoid())))
        portable.reset();
    return portable;
}

BOOL CDeviceClient::OpenMusicDB() {
    try {
        auto utils = GetContentUtils();
        if (!utils) return 0;
        talmo::com::Variant path;
        // The type is checked before bstrVal is read, because the variant is a union and another
        // type would leave something else there. A null or empty path counts as no database.
        if (FAILED(utils->get_MusicDBFullPath(&path)) || path.vt != VT_BSTR || !path.bstrVal ||
            !*path.bstrVal) {
            note(u"Can not open playlist database...");
            return 0;
        }
        const int opened = m_db.Open(path.bstrVal);
        if (!opened) {
            note(u"Can not open playlist database...");
            return 0;
        }
        // Done right after opening, before any caller gets to use the database; a size other than
        // 1 is left as it is.
        if (m_db.GetExternalSongIDSize() == 1) m_db.WidenExternalSongID();
        note(u"OpenMusicDB " + std::u16string(path.bstrVal));
        return opened;
    } catch (...) {
        return 0;
    }
}

void CDeviceClient::CloseMusicDB() {
    m_db.Close();
}

void CDeviceClient::NotifyUILoaded() {
    try {
        // An exception here is swallowed so that the library still loads when the control fails.
        if (m_pAppCtrl) m_pAppCtrl->uiLoaded();
    } catch (...) {
    }
    note(u"uiLoaded");
    // The windows show at once; the lists fill when the library lands.
    m_db.LoadAllAsync(0, [this] {
        note(u"Library loaded " + talmo::toUtf16(std::to_string(m_songs.GetSongMap().size())));
        Host().RefreshCurrentView();
    });
}

void CDeviceClient::AnnounceCDsOnce() {
    // A connected player puts the announcement off without setting the flag, so a later call tries
    // again. IsAnyConnected also answers 0 when it cannot ask, and that counts as no player.
    if (IsAnyConnected() != 0 || m_bCDsAnnounced != 0) return;
    AnnounceInsertedCDs();
    m_bCDsAnnounced = 1;
}

void CDeviceClient::SetWindowsMade(bool made) {
    m_bWindowsMade = made;
    // From the message loop: the caller is still making the program.
    if (made && !m_heldMessages.empty() && m_hWnd) PostMessageW(m_hWnd, kTellHeld, 0, 0);
}

void CDeviceClient::tell(const std::u16string& text, UINT style) {
    if (!m_bWindowsMade) {
        m_heldMessages.emplace_back(text, style);
        return;
    }
    Host().MessageBox(text, style);
}

void CDeviceClient::tellSoon(const std::u16string& text, UINT style) {
    // Queued before the post, so the message is there by the time tellHeld runs.
    m_heldMessages.emplace_back(text, style);
    // Held while the windows are made; without a window there is no loop to show it from.
    if (!m_bWindowsMade || (m_hWnd && PostMessageW(m_hWnd, kTellHeld, 0, 0))) return;
    // The post failed, so the entry just added is taken back and shown at once; older entries keep
    // their place in the queue.
    m_heldMessages.pop_back();
    Host().MessageBox(text, style);
}

void CDeviceClient::tellHeld() {
    // A message held is told once, even when another is held while this one is up.
    while (m_bWindowsMade && !m_heldMessages.empty()) {
        // Moved out and erased before the box opens: a message box runs its own message loop,
        // which can deliver kTellHeld again and enter this method a second time. With texts A and
        // B held, the nested call finds only B.
        auto [text, style] = std::move(m_heldMessages.front());
        m_heldMessages.erase(m_heldMessages.begin());
        // While closing, the remaining messages are dropped rather than kept, and the loop runs on
        // until the queue is empty.
        if (Host().IsClosing() || m_option.m_bClosing) continue;
        Host().MessageBox(text, style);
    }
}

void CDeviceClient::AnnounceInsertedCDs() {
    if (IPlaybackEngine* engine = Host().PlaybackEngine()) engine->AnnounceInsertedCDs();
}

void CDeviceClient::StopCrawlsAndTransfer() {
    try {
        if (m_bBusy == 1) {
            if (auto utils = GetContentUtils()) {
                utils->stopCrawlLocalDrive();
                utils->stopCrawlPortable();
            }
            // Cleared even when the content utilities could not be had, unlike the transfer flags
            // below, which wait for an accepted cancel.
            m_bBusy = 0;
        }
        if (m_bTransferring == 1) {
            m_bCancelRequested = 1;
            if (auto portable = GetPortable(); portable && SUCCEEDED(portable->transferCancel()))
                m_bTransferring = m_bCancelRequested = 0;
        }
    } catch (...) {
    }
}

int CDeviceClient::IsAnyConnected() {
    try {
        auto portable = GetPortable();
        LONG connected = 0;
        if (!portable || FAILED(portable->get_sessionIsAnyConnected(&connected))) return 0;
        // Updated only when the control answered. On a failure the caller gets 0, but m_bConnected
        // keeps the last known state.
        m_bConnected = connected;
        return connected;
    } catch (...) {
        return 0;
    }
}

// ---- Id texts

std::u16string CDeviceClient::JoinSongIDs(const std::vector<std::uint32_t>& ids) {
    return devicelink::JoinIdText(ids);
}

std::u16string CDeviceClient::JoinListEntrySongIDs(const SongEntryList& list) {
    shellhost::WaitCursor wait;
    std::vector<std::uint32_t> values;
    for (const auto& entry : list)
        if (entry) values.push_back(static_cast<std::uint32_t>(entry->m_nValue));
    return devicelink::JoinIdText(values);
}

std::u16string CDeviceClient::GetPlaylistsSongIDs(const std::vector<std::uint32_t>& playlistIds) {
    shellhost::WaitCursor wait;
    std::u16string result;
    for (std::uint32_t id : playlistIds) {
        SongEntryList songs;
        m_db.GetPlaylistSongs(id, songs, 1);
        const std::u16string part = m_songs.JoinEntrySongIDs(songs, 1);
        // Skipping empty parts avoids stray commas. Parts "5,7", nothing and "7" give "5,7,7":
        // playlist order is kept and a song in two playlists appears twice.
        if (part.empty()) continue;
        if (!result.empty()) result += u',';
        result += part;
    }
    return result;
}

std::u16string CDeviceClient::SortUniqueSongIDs(const std::u16string& ids) {
    return UnionSongIDLists(ids, u"");
}

std::u16string CDeviceClient::UnionSongIDLists(const std::u16string& a, const std::u16string& b) {
    // The set both sorts and drops repeats, by number and not as text: 9 and 10 joined with 10 and
    // 2 come out as 2, 9, 10. SortUniqueSongIDs relies on this for a single list.
    std::set<std::uint32_t> all;
    for (const std::u16string* text : {&a, &b})
        for (std::uint32_t id : devicelink::ParseIdText(*text))
            all.insert(id);
    return devicelink::JoinIdText(std::vector<std::uint32_t>(all.begin(), all.end()));
}
