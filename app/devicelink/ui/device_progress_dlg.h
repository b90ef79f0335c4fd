// The device-operation progress dialog: runs the player clean-up on a worker thread, shows its
// five steps one by one and keeps the main windows disabled until the worker is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "progress_dialog_base.h"

class CDeviceClient;
class QLabel;

// Posted by the worker: show the mark of the step it last announced.
constexpr UINT UWM_CLEANUP_SHOW_STEP = WM_USER + 4001;

class CDeviceProgressDlg : public CProgressDialogBase {
  public:
    CDeviceProgressDlg(CDeviceClient& client, QWidget* parent = nullptr);
    ~CDeviceProgressDlg() override;

    // 0 cleans up everything, 1 keeps only the chosen playlists.
    int m_nMode = 0;
    std::vector<std::uint32_t> m_arPlaylistIDs;
    std::atomic<int> m_nStepIndex{0};
    // The worker's pauses (tests shorten them).
    DWORD m_nStepPauseMs = 300;
    DWORD m_nRemoveWaitMs = 4500;

    void StartWorker();
    void WaitForWorker();
    // The marks in the order they were shown (control 1019 + step).
    const std::vector<int>& ShownMarks() const { return m_shownMarks; }
    bool IsMarkVisible(int step) const;

  protected:
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void OnDelayedStart() override { StartWorker(); }
    void OnFinish() override;

  private:
    CDeviceClient& m_client;
    QLabel* m_marks[5] = {};
    QLabel* m_labels[5] = {};
    std::thread m_worker;
    bool m_bWorkerStarted = false;
    std::vector<int> m_shownMarks;
};
