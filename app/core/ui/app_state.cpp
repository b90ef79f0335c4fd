// The program's shared state and its services to the windows: cursors, status and information
// texts, the player's space figures, tag list look-ups and the equaliser class of a genre.
#include "app_state.h"

#include <algorithm>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QPixmap>
#include <QString>

#include "common/resources.h"
#include "tokenizer.h"
#include "win/window.h"

namespace {

// The bundle's cursors are PNG pictures (resource type 12); the text key "HotSpot" holds "x,y".
std::unique_ptr<QCursor> loadBundleCursor(int id) {
    std::string bytes;
    const std::u16string name = u"#" + QString::number(id).toStdU16String();
    if (!talmo::resources::findRaw(name, u"#12", bytes)) return nullptr;
    QImage image;
    if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                            static_cast<int>(bytes.size()), "PNG"))
        return nullptr;
    int x = -1, y = -1;
    const QStringList hot = image.text(QStringLiteral("HotSpot")).split(u',');
    if (hot.size() == 2) {
        bool okX = false, okY = false;
        x = hot[0].trimmed().toInt(&okX);
        y = hot[1].trimmed().toInt(&okY);
        if (!okX || !okY || x < 0 || y < 0 || x >= image.width() || y >= image.height()) x = y = -1;
    }
    return std::make_unique<QCursor>(QPixmap::fromImage(image), x, y);
}

std::unique_ptr<QCursor> loadCursor(int kind) {
    switch (kind) {
        case 0:
            return std::make_unique<QCursor>(Qt::ArrowCursor);
        case 1:
            return std::make_unique<QCursor>(Qt::SizeFDiagCursor);
        case 2:
            return std::make_unique<QCursor>(Qt::SizeVerCursor);
        case 3:
            return std::make_unique<QCursor>(Qt::SizeHorCursor);
        case 4:
            return loadBundleCursor(162);
        case 5:
            return loadBundleCursor(300);
        case 6:
            return loadBundleCursor(302);
        case 7:
            return std::make_unique<QCursor>(Qt::ForbiddenCursor);
        case 8:
            return std::make_unique<QCursor>(Qt::IBeamCursor);
        case 9:
            return std::make_unique<QCursor>(Qt::WaitCursor);
        default:
            return nullptr;
    }
}

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string trimBlanks(const std::u16string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

}  // namespace

int g_nOSVersionCode = 0;
BOOL g_bResetRequested = FALSE;

CAppState::CAppState() = default;

CAppState::~CAppState() = default;

IPlayerWindow* CAppState::GetPlayerWnd() {
    return m_pMainWnd ? m_pMainWnd->PlayerWindow() : nullptr;
}

ILibraryWindow* CAppState::GetMediaLibraryWnd() {
    return m_pMainWnd ? m_pMainWnd->LibraryWindow() : nullptr;
}

CPlaylistCtrl* CAppState::GetPlaylistCtrl() {
    IPlayerWindow* player = GetPlayerWnd();
    return player ? player->GetPlaylistCtrl() : nullptr;
}

void CAppState::EnableMainWnd(BOOL enable) {
    if (m_pMainWnd && m_pMainWnd->GetSafeHwnd()) EnableWindow(m_pMainWnd->GetSafeHwnd(), enable);
}

BOOL CAppState::SetAppCursor(int kind) {
    for (auto& cursor : m_hCursors)
        cursor.reset();
    m_nCursorKind = kind;
    if (kind < 0 || kind > 9) return FALSE;
    std::unique_ptr<QCursor> cursor = loadCursor(kind);
    if (!cursor) return FALSE;
    m_hCursors[kind] = std::move(cursor);
    // The application's cursor: one replaced entry on Qt's override stack, so the wait cursor
    // pushed and popped around long work still restores it.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        if (QApplication::overrideCursor())
            QApplication::changeOverrideCursor(*m_hCursors[kind]);
        else
            QApplication::setOverrideCursor(*m_hCursors[kind]);
    }
    return TRUE;
}

void CAppState::SetStatusText(const std::u16string& text) {
    if (text != m_strStatusText) {
        m_strStatusText = text;
        if (ILibraryWindow* library = GetMediaLibraryWnd()) library->RedrawStatusText();
    }
    if (m_pMainWnd && m_pMainWnd->GetSafeHwnd()) m_pMainWnd->ArmTimer(TIMER_CLEAR_STATUS, 5000);
}

void CAppState::SetStatusText(UINT stringId) {
    SetStatusText(talmo::resources::loadString(stringId));
}

void CAppState::SetInfoText(const std::u16string& text) {
    if (text == m_strInfoText) return;
    m_strInfoText = text;
    if (ILibraryWindow* library = GetMediaLibraryWnd()) library->RedrawTransferBar();
}

void CAppState::UpdateDeviceSpace() {
    if (!m_deviceClient) return;
    m_lDeviceFreeSpace = m_deviceClient->GetDiskFreeSpace();
    m_lDeviceTotalSpace = m_deviceClient->GetDiskTotalSpace();
    m_lDeviceUsedSpace = m_lDeviceTotalSpace - m_lDeviceFreeSpace;
}

std::u16string CAppState::GetTagValue(const char16_t* list, const std::u16string& key) {
    if (!list) return {};
    for (const char16_t* entry = list; *entry;
         entry += std::char_traits<char16_t>::length(entry) + 1) {
        std::u16string text(entry);
        if (key.empty() || text.find(key) == std::u16string::npos) continue;
        for (std::size_t at; (at = text.find(key)) != std::u16string::npos;)
            text.erase(at, key.size());
        std::size_t lead = 0;
        while (lead < text.size() && isBlank(text[lead]))
            ++lead;
        text.erase(0, lead);
        if (!text.empty()) return text;
    }
    return {};
}

namespace {

// A text of signs alone ("&" of "Rock & Roll") names no genre, yet it is found in any list that
// holds a word with it ("r&b").
bool namesSomething(const std::u16string& text) {
    const QString q = QString::fromStdU16String(text);
    return std::any_of(q.begin(), q.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

}  // namespace

int CAppState::GetGenrePresetIndex(const std::u16string& genre) {
    if (genre.empty()) return 0;
    const std::u16string lower = QString::fromStdU16String(genre).toLower().toStdU16String();
    std::vector<std::u16string> parts;
    char separator = 0;
    for (char c : {',', '/', '|', '-', ' '}) {
        if (lower.find(static_cast<char16_t>(c)) != std::u16string::npos) {
            separator = c;
            break;
        }
    }
    if (separator) {
        CTokenizer tokens(lower, separator, '"');
        for (int i = 1; i <= tokens.GetCount(); ++i) {
            std::u16string part = trimBlanks(tokens.GetToken(i));
            if (!namesSomething(part)) continue;
            for (char16_t& c : part)
                if (c == u'(' || c == u')' || c == u'[' || c == u']' || c == u'-' || c == u'*')
                    c = u' ';
            parts.push_back(std::move(part));
        }
    } else if (namesSomething(lower)) {
        parts.push_back(lower);
    }
    static constexpr std::pair<UINT, int> kLists[] = {{313, 1}, {315, 2}, {317, 3}, {318, 4},
                                                      {320, 5}, {328, 6}, {327, 5}, {321, 7},
                                                      {323, 8}, {325, 9}};
    for (const auto& [id, presetClass] : kLists) {
        const std::u16string keywords = talmo::resources::loadString(id);
        for (const std::u16string& part : parts)
            if (keywords.find(part) != std::u16string::npos) return presetClass;
    }
    return 0;
}
