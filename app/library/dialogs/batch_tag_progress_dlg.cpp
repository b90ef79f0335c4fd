#include "batch_tag_progress_dlg.h"

#include <QCoreApplication>
#include <QVBoxLayout>
#include <functional>
#include <vector>

#include "batch_tag_dlg.h"
#include "common/skin_progress_ctrl.h"
#include "mp3_tag_reader.h"
#include "mp3_tag_record.h"
#include "player_files.h"
#include "song_manager.h"
#include "utils.h"
#include "win/file.h"
#include "win/objbase.h"
#include "win/path.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/utf.h"
#include "wma_tags.h"

namespace {

// Runs a function on the dialog's thread for the worker (sent, so the worker waits for it).
constexpr UINT UWM_BATCH_RUN_ON_UI = WM_USER + 3600;
// The worker's progress, posted: it need not wait for the bar to be drawn. Posted before the
// closing message, every position is shown before the dialog goes.
constexpr UINT UWM_BATCH_PROGRESS = WM_USER + 3601;

// The message naming the files an edit left unchanged (several, one), and the reasons it gives.
constexpr UINT kNotChangedText = 891, kNotChangedOneText = 892;
constexpr UINT kWhyNotFound = 559, kWhyNotWritable = 893, kWhyWriteFailed = 894, kWhyNotSaved = 895;

bool isMpegKind(int type) {
    return type == 0 || type == 1 || type == 2;
}

// Why a writer left a file as it was. The writers answer only that they failed; the file itself
// tells whether it is gone or refuses to be opened for writing (read-only, immutable, not the
// user's), which is what the user can correct.
UINT whyNotWritten(const std::u16string& path) {
    if (!fileExists(path)) return kWhyNotFound;
    if (CMp3TagReader::IsFileReadOnly(path)) return kWhyNotWritable;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kWhyNotFound
                                                                              : kWhyNotWritable;
    }
    CloseHandle(file);
    return kWhyWriteFailed;
}

// Whether the file holds every text of the change now; false too when it cannot be read.
bool fileHolds(const std::u16string& path, int type, const SONG_TAG_CHANGES& changes) {
    std::u16string artist, album, genre;
    if (isMpegKind(type)) {
        CMp3TagRecord record;
        if (!record.ReadFileTags(path)) return false;
        artist = record.GetArtist();
        album = record.GetAlbum();
        genre = record.GetGenre();
    } else {
        SONG_FILE_INFO info;
        if (!ReadWmaFileInfo(path, &info)) return false;
        artist = info.artist;
        album = info.album;
        genre = info.genre;
    }
    return (!changes.artist || *changes.artist == artist) &&
           (!changes.album || *changes.album == album) &&
           (!changes.genre || *changes.genre == genre);
}

// A path as the user knows it (the Windows form when it has no other).
std::u16string shownPath(const std::u16string& path) {
    const std::optional<std::string> native = talmo::fs::toNative(path);
    return native ? talmo::toUtf16(*native) : path;
}

}  // namespace

CBatchTagProgressDlg::CBatchTagProgressDlg(IBatchTagList& list, int selectedCount, QWidget* parent)
    : CProgressDialogBase(parent, Behaviour{true, true, true}),
      m_list(list),
      m_nCount(selectedCount) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(this);
    m_pProgress = new CSkinProgressCtrl(this);
    m_pProgress->setObjectName(QStringLiteral("1000"));
    m_pProgress->setMinimumSize(280, 18);
    layout->addWidget(m_pProgress);
    m_pProgress->SetRange32(0, m_nCount);
    m_writeMp3 = [](const std::u16string& path, const SONG_TAG_CHANGES& changes) {
        CMp3TagRecord record;
        return record.WriteChangedTags(path, changes);
    };
    m_writeWma = [](const std::u16string& path, const SONG_TAG_CHANGES& changes) {
        CWmaTagEditor editor;
        return editor.WriteChangedTags(path, changes);
    };
}

CBatchTagProgressDlg::~CBatchTagProgressDlg() {
    WaitForWorker();
}

void CBatchTagProgressDlg::WaitForWorker() {
    if (!m_hThread) return;
    // The worker may be waiting for this thread: keep its sends answered while it ends.
    while (WaitForSingleObject(m_hThread, 10) == WAIT_TIMEOUT)
        QCoreApplication::sendPostedEvents(), QCoreApplication::processEvents();
    CloseHandle(m_hThread);
    m_hThread = nullptr;
}

void CBatchTagProgressDlg::SetChanges(int artist, const std::u16string& artistText, int album,
                                      const std::u16string& albumText, int genre,
                                      const std::u16string& genreText) {
    m_bArtist = artist;
    m_strArtist = artistText;
    m_bAlbum = album;
    m_strAlbum = albumText;
    m_bGenre = genre;
    m_strGenre = genreText;
}

INT_PTR CBatchTagProgressDlg::DoModal() {
    exec();
    return IDOK;
}

void CBatchTagProgressDlg::StartWorker() {
    if (m_hThread || m_bWorkerRan) return;
    m_bWorkerRan = true;
    // The rows and their songs are read here, on the list's own thread; the worker gets copies.
    m_jobs.clear();
    for (std::int32_t key : m_list.GetSelectedItemData()) {
        Job job;
        job.key = key;
        if (CSongListEntry* entry = m_list.GetListEntry(key); entry && entry->m_pSong) {
            job.hasSong = true;
            job.song = *entry->m_pSong;
        }
        m_jobs.push_back(std::move(job));
    }
    m_hThread = CreateThread(nullptr, 0, &CBatchTagProgressDlg::ThreadProc, this, CREATE_SUSPENDED,
                             nullptr);
    if (!m_hThread) {
        SetDone();
        PostMessageW(GetSafeHwnd(), WM_CLOSE, 0, 0);
        return;
    }
    SetThreadPriority(m_hThread, THREAD_PRIORITY_NORMAL);
    ResumeThread(m_hThread);
}

DWORD WINAPI CBatchTagProgressDlg::ThreadProc(LPVOID self) {
    // The tag writers create the service's tag objects on this thread.
    const HRESULT com = CoInitialize(nullptr);
    static_cast<CBatchTagProgressDlg*>(self)->BatchTagWorkerProc();
    if (SUCCEEDED(com)) CoUninitialize();
    return 1;
}

void CBatchTagProgressDlg::ui(const std::function<void()>& fn) {
    SendMessageW(GetSafeHwnd(), UWM_BATCH_RUN_ON_UI, 0,
                 reinterpret_cast<LPARAM>(const_cast<std::function<void()>*>(&fn)));
}

void CBatchTagProgressDlg::BatchTagWorkerProc() {
    // The rewritten files are forced to the disk a group at a time (one flush for the group
    // instead of one per file); a song's record, database row and list rows change only once its
    // file is there, so that a crash never leaves the database ahead of the files.
    constexpr std::size_t kFilesPerFlush = 128;
    talmo::fs::ReplacementBatch batch(kFilesPerFlush * 2);
    struct Written {
        std::int32_t key;
        std::u16string path;
        int type;
        SONG_TAG_CHANGES changes;
        std::u16string artist, album, genre;
    };
    std::vector<Written> written;
    const auto settle = [&] {
        std::vector<const Written*> kept;
        if (batch.Flush()) {
            for (const Written& w : written)
                kept.push_back(&w);
        } else {
            // Some files of the group may be new and some old: each song shows what its file
            // holds, and a file left with its old texts is named.
            for (const Written& w : written) {
                if (fileHolds(w.path, w.type, w.changes))
                    kept.push_back(&w);
                else
                    m_notChanged.push_back({w.path, kWhyNotSaved});
            }
        }
        if (!kept.empty())
            ui([&] {
                for (const Written* w : kept) {
                    // The entry is looked up again: the model may have changed meanwhile.
                    CSongListEntry* entry = m_list.GetListEntry(w->key);
                    CSongItem* item = entry ? entry->m_pSong : nullptr;
                    if (!item) continue;
                    item->m_strArtist = w->artist;
                    item->m_strAlbum = w->album;
                    item->m_strGenre = w->genre;
                    m_list.StoreSongTags(*item);
                    m_list.UpdateRowsForPath(item->m_strPath);
                }
            });
        written.clear();
    };
    int processed = 1;
    for (const Job& job : m_jobs) {
        const int position = processed++;
        const CSongItem& song = job.song;
        const int type = song.m_nMediaType;
        if (job.hasSong && (isMpegKind(type) || type == 5)) {
            std::u16string artist = song.m_strArtist, album = song.m_strAlbum,
                           genre = song.m_strGenre;
            // Only the texts the user changed reach the file: the title the list shows for an
            // untagged file, a year of none and the rest stay as the file has them.
            SONG_TAG_CHANGES changes;
            if (m_bArtist == 1 && artist != m_strArtist) changes.artist = artist = m_strArtist;
            if (m_bAlbum == 1 && album != m_strAlbum) changes.album = album = m_strAlbum;
            if (m_bGenre == 1 && genre != m_strGenre) changes.genre = genre = m_strGenre;
            if (changes.artist || changes.album || changes.genre) {
                const Mp3Writer& write = isMpegKind(type) ? m_writeMp3 : m_writeWma;
                if (write(song.m_strPath, changes) != 1) {
                    written.push_back(
                        {job.key, song.m_strPath, type, changes, artist, album, genre});
                    if (written.size() >= kFilesPerFlush) settle();
                } else {
                    // The song keeps its old texts, which are still the file's.
                    m_notChanged.push_back({song.m_strPath, whyNotWritten(song.m_strPath)});
                }
            }
        }
        PostMessageW(GetSafeHwnd(), UWM_BATCH_PROGRESS, static_cast<WPARAM>(position), 0);
    }
    settle();
    SetDone();
    PostMessageW(GetSafeHwnd(), WM_CLOSE, 0, 0);
}

const std::vector<CBatchTagProgressDlg::NotChanged>& CBatchTagProgressDlg::NotChangedFiles() {
    WaitForWorker();
    return m_notChanged;
}

LRESULT CBatchTagProgressDlg::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == UWM_BATCH_RUN_ON_UI) {
        try {
            (*reinterpret_cast<std::function<void()>*>(lParam))();
        } catch (...) {
        }
        return 0;
    }
    if (msg == UWM_BATCH_PROGRESS) {
        const int position = static_cast<int>(wParam);
        m_pProgress->SetPos(position);
        m_progressSeen.push_back(position);
        return 0;
    }
    return CProgressDialogBase::HandleMessage(msg, wParam, lParam);
}

INT_PTR RunBatchTagEdit(IBatchTagList& list, QWidget* parent,
                        const std::function<INT_PTR(QDialog&)>& runDialog) {
    const std::vector<std::int32_t> keys = list.GetSelectedItemData();
    std::vector<const CSongItem*> songs;
    for (std::int32_t key : keys)
        if (CSongListEntry* entry = list.GetListEntry(key); entry && entry->m_pSong)
            songs.push_back(entry->m_pSong);
    const int count = static_cast<int>(keys.size());
    CBatchTagDlg dialog(count, parent);
    dialog.AddSongs(songs);
    const INT_PTR answer = runDialog ? runDialog(dialog) : dialog.DoModal();
    if (answer != IDOK) return IDCANCEL;
    if (!dialog.m_bArtist && !dialog.m_bAlbum && !dialog.m_bGenre) return IDCANCEL;
    CBatchTagProgressDlg progress(list, count, parent);
    progress.SetChanges(dialog.m_bArtist, dialog.m_strArtist, dialog.m_bAlbum, dialog.m_strAlbum,
                        dialog.m_bGenre, dialog.m_strGenre);
    const INT_PTR result = runDialog ? runDialog(progress) : progress.DoModal();
    const std::vector<CBatchTagProgressDlg::NotChanged>& notChanged = progress.NotChangedFiles();
    if (!notChanged.empty()) {
        std::u16string files;
        for (const CBatchTagProgressDlg::NotChanged& file : notChanged)
            files += (files.empty() ? u"" : u"\n") + shownPath(file.path) + u": " +
                     LoadResString(file.why);
        const int count = static_cast<int>(notChanged.size());
        AppMessageBox(talmo::text::format(
                          LoadResString(count == 1 ? kNotChangedOneText : kNotChangedText).c_str(),
                          count, files.c_str()),
                      MB_OK | MB_ICONWARNING);
    }
    return result;
}
