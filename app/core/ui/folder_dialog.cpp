#include "folder_dialog.h"

#include <QFileDialog>
#include <mutex>

#include "win/path.h"
#include "win/utf.h"

namespace {

std::mutex g_pickerLock;
FolderPicker g_picker;

std::optional<QString> pick(const FolderPickRequest& request) {
    FolderPicker picker;
    {
        std::lock_guard lock(g_pickerLock);
        picker = g_picker;
    }
    return picker ? picker(request) : PickFolderWithQt(request);
}

// The folder the dialog opens at: an initial folder that does not exist leaves the dialog at its
// own default.
QString initialNative(const std::u16string& folder) {
    if (folder.empty() || !PathIsDirectoryW(folder.c_str())) return {};
    return QString::fromStdU16String(talmo::fs::displayPath(folder));
}

// The Windows form of a chosen native folder; empty when it has none.
std::u16string windowsForm(const QString& native) {
    if (native.isEmpty()) return {};
    return talmo::fs::internalPath(native.toStdU16String());
}

}  // namespace

void SetFolderPicker(FolderPicker picker) {
    std::lock_guard lock(g_pickerLock);
    g_picker = std::move(picker);
}

std::optional<QString> PickFolderWithQt(const FolderPickRequest& request) {
    QString chosen = QFileDialog::getExistingDirectory(
        request.owner, request.title, request.initialFolder, QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

CFolderDialog::CFolderDialog(QWidget* parent) : m_pParentWnd(parent) {}

CFolderDialog::~CFolderDialog() = default;

int CFolderDialog::DoModal() {
    FolderPickRequest request;
    request.owner = m_pParentWnd;
    request.title = m_strDialogTitle.empty() ? QStringLiteral("Select Directory.")
                                             : QString::fromStdU16String(m_strDialogTitle);
    request.initialFolder = initialNative(m_strInitialFolder);
    std::optional<QString> chosen = pick(request);
    if (!chosen) return 0;
    std::u16string folder = windowsForm(*chosen);
    if (folder.empty()) return 0;
    m_strChosenFolder = std::move(folder);
    m_nImage = 0;
    return 1;
}

CFolderBrowser::CFolderBrowser() = default;

CFolderBrowser::~CFolderBrowser() = default;

void CFolderBrowser::ModifyFlags(UINT add, UINT remove) {
    m_nFlags = add | (m_nFlags & ~remove);
}

void CFolderBrowser::SetInitialFolder(const std::u16string& folder) {
    m_strInitialFolder = folder;
}

void CFolderBrowser::SetTitle(const char16_t* text) {
    if (!text) return;
    const std::u16string_view t = talmo::u16view(text).substr(0, 259);
    t.copy(m_szTitle, t.size());
    m_szTitle[t.size()] = 0;
}

int CFolderBrowser::Browse(QWidget* owner, char16_t* pathBuffer) {
    if (!pathBuffer) return 1;
    FolderPickRequest request;
    request.owner = owner;
    request.title = QString::fromStdU16String(std::u16string(talmo::u16view(m_szTitle)));
    request.initialFolder = initialNative(m_strInitialFolder);
    std::optional<QString> chosen = pick(request);
    if (!chosen) return 0;
    // A folder that cannot travel in the Windows form, or whose path does not fit the caller's
    // buffer, is not a file-system folder to the caller (it is never cut).
    const std::u16string folder = windowsForm(*chosen);
    if (folder.empty() || folder.size() >= 260) return 1;
    folder.copy(pathBuffer, folder.size());
    pathBuffer[folder.size()] = 0;
    std::u16string name = folder.substr(folder.find_last_of(u'\\') + 1);
    if (name.empty()) name = folder;  // a drive root
    name = name.substr(0, 259);
    name.copy(m_szDisplayName, name.size());
    m_szDisplayName[name.size()] = 0;
    return 2;
}
