// The progress box of adding files to the library: a worker hands the files to the content
// manager one by one while the box paints; Cancel stops the run after the file being added. What
// each file gave reaches the window thread as it lands, so the library can show the new songs.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "progress_dialog_base.h"
#include "win/base.h"

class CSkinProgressCtrl;
class QLabel;
class QPushButton;

class CAddFilesDlg : public CProgressDialogBase {
  public:
    // Adds one file (runs on the worker): the SongID it got, or a failure. A thrown exception
    // ends the whole run.
    using AddFile = std::function<HRESULT(const std::u16string& path, LONG* songID)>;
    CAddFilesDlg(std::vector<std::u16string> paths, AddFile add, QWidget* parent = nullptr);
    ~CAddFilesDlg() override;

    // On the window thread, in the order the files were added: each file that was added.
    std::function<void(const std::u16string& path, LONG songID)> m_onAdded;
    // On the window thread, after a group of added files has been handed over.
    std::function<void()> m_onLanded;

    // Runs the box until every file was handed over, the user cancelled or the run failed.
    void Run();
    // Stops the run after the file being added (the Cancel button does it).
    void Cancel() { m_bCancel = true; }
    // For the owner's end: stops the run and waits for the file being added, so that nothing is
    // handed to the content manager afterwards; the files not landed yet reach no one, and the
    // box ends its run.
    void Abandon();
    // Whether the worker is (or may still be) handing files over.
    bool Cancelled() const { return m_bCancel; }
    // True when an exception ended the run.
    bool Failed() const { return m_bFailed; }
    // The files handed over so far.
    int Added() const { return m_nLanded; }
    QPushButton* CancelButton() const { return m_pCancel; }

  protected:
    void OnDelayedStart() override;

  private:
    struct Done {
        std::u16string path;
        LONG songID;
        bool added;
    };
    // The worker; what it did reaches the window thread in queued calls of land and finishRun.
    void work();
    void land();
    void finishRun();

    std::vector<std::u16string> m_paths;
    AddFile m_add;
    std::thread m_worker;
    std::mutex m_mutex;
    std::vector<Done> m_done;  // guarded by m_mutex
    std::atomic<bool> m_bCancel{false}, m_bFailed{false}, m_bPosted{false};
    bool m_bAbandoned = false;
    int m_nLanded = 0;
    int m_nHandled = 0;
    CSkinProgressCtrl* m_pProgress = nullptr;
    QLabel* m_pText = nullptr;
    QLabel* m_pFile = nullptr;
    QPushButton* m_pCancel = nullptr;
};
