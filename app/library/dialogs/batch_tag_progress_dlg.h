// The borderless progress dialog of the batch tag edit: a worker thread writes the chosen artist,
// album and genre into the selected songs' files; the model, the database and the list rows
// change on the user-interface thread. The dialog cannot be closed until the pass is over.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app_services.h"
#include "batch_tag_list.h"
#include "progress_dialog_base.h"
#include "song_file_info.h"
#include "song_item.h"

class CSkinProgressCtrl;
class CBatchTagDlg;

class CBatchTagProgressDlg : public CProgressDialogBase {
  public:
    CBatchTagProgressDlg(IBatchTagList& list, int selectedCount, QWidget* parent = nullptr);
    ~CBatchTagProgressDlg() override;

    void SetChanges(int artist, const std::u16string& artistText, int album,
                    const std::u16string& albumText, int genre, const std::u16string& genreText);
    INT_PTR DoModal();

    // Starts the worker unless one ran already (the dialog does it 50 ms after it is shown).
    void StartWorker();
    // The positions the bar took, in order.
    const std::vector<int>& ProgressSeen() const { return m_progressSeen; }
    int Range() const { return m_nCount; }
    bool WorkerStarted() const { return m_hThread != nullptr || m_bWorkerRan; }
    // A file the pass left as it was, with the string id of why (the song keeps its old texts).
    struct NotChanged {
        std::u16string path;
        UINT why;
    };
    // The files not changed, once the pass is over (it is waited for).
    const std::vector<NotChanged>& NotChangedFiles();

    // The writers, replaceable by tests: they write the changed texts alone and answer 0 when
    // the tags were written, 1 when not.
    using Mp3Writer =
        std::function<int(const std::u16string& path, const SONG_TAG_CHANGES& changes)>;
    Mp3Writer m_writeMp3, m_writeWma;

  protected:
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void OnDelayedStart() override { StartWorker(); }

  private:
    struct Job {
        std::int32_t key = 0;
        bool hasSong = false;
        CSongItem song;
    };
    static DWORD WINAPI ThreadProc(LPVOID self);
    void BatchTagWorkerProc();
    void ui(const std::function<void()>& fn);
    void WaitForWorker();

    IBatchTagList& m_list;
    int m_nCount;
    int m_bArtist = 0, m_bAlbum = 0, m_bGenre = 0;
    std::u16string m_strArtist, m_strAlbum, m_strGenre;
    CSkinProgressCtrl* m_pProgress = nullptr;
    HANDLE m_hThread = nullptr;
    bool m_bWorkerRan = false;
    std::vector<Job> m_jobs;
    std::vector<int> m_progressSeen;
    // Filled by the worker; read once it has ended.
    std::vector<NotChanged> m_notChanged;
};

// The library's tag command: asks for the changes with CBatchTagDlg (filled from the selected
// songs) and, on OK with at least one check set, runs the progress dialog. `runDialog` stands in
// for the modal runs in tests (null: DoModal). After the pass one box names the files that were
// not changed and why. The result of the progress dialog, or IDCANCEL.
INT_PTR RunBatchTagEdit(IBatchTagList& list, QWidget* parent,
                        const std::function<INT_PTR(QDialog&)>& runDialog = {});
