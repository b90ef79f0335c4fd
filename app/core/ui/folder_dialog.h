// The two folder choosers: CFolderDialog (the player's playlist and the library window add songs
// from a folder) and CFolderBrowser (the preference pages choose the library and ripping folders).
// Both show Qt's folder dialog; folders go in and come out in the Windows form.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "win/base.h"

class QWidget;

// What a chooser asks of the folder dialog.
struct FolderPickRequest {
    QWidget* owner = nullptr;
    QString title;
    QString initialFolder;  // native; empty when the chooser's folder does not exist
};
// The dialog: the native folder chosen, or nothing when the user cancelled.
using FolderPicker = std::function<std::optional<QString>(const FolderPickRequest&)>;

// Replaces the dialog (tests); an empty picker puts Qt's dialog back.
void SetFolderPicker(FolderPicker picker);
// Qt's dialog: QFileDialog::getExistingDirectory.
std::optional<QString> PickFolderWithQt(const FolderPickRequest& request);

class CFolderDialog {
  public:
    explicit CFolderDialog(QWidget* parent = nullptr);
    virtual ~CFolderDialog();

    // 1 when a folder was chosen and its path stored in m_strChosenFolder; 0 when the user
    // cancelled or the folder has no Windows-form path.
    int DoModal();

    std::u16string m_strChosenFolder;
    std::u16string m_strInitialFolder;
    std::u16string m_strDialogTitle;  // "Select Directory." when empty
    int m_nImage = 0;                 // there is no system image list: always 0
    QWidget* m_pParentWnd = nullptr;
};

class CFolderBrowser {
  public:
    CFolderBrowser();
    ~CFolderBrowser();

    void ModifyFlags(UINT add, UINT remove);
    void SetInitialFolder(const std::u16string& folder);
    // At most 259 characters are kept; a null text changes nothing.
    void SetTitle(const char16_t* text);
    // 1 at once without a buffer; 0 when the user cancelled; 2 with the chosen folder in the
    // buffer (260 characters); 1 when the folder has no Windows-form path that fits.
    int Browse(QWidget* owner, char16_t* pathBuffer);

    std::u16string m_strInitialFolder;
    UINT m_nFlags = 0;  // kept for the callers; Qt's dialog has one style
    char16_t m_szDisplayName[260] = {};
    void* m_pidlRoot = nullptr;  // the desktop
    char16_t m_szTitle[260] = {};
};
