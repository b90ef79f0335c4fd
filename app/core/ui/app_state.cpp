// The program's shared state and its services to the windows: cursors, status and information
// texts, the player's space figures, tag list look-ups and the equaliser class of a genre.
#include "app_state.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>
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

// A text of signs alone ("&" of "Rock & Roll") names no genre.
bool namesSomething(const std::u16string& text) {
    const QString q = QString::fromStdU16String(text);
    return std::any_of(q.begin(), q.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// A lower-case genre piece or keyword as the two are compared: brackets, hyphens and stars are
// blanks ("(hip-hop)" and "hip hop" are one genre); single blanks, none at the ends.
std::u16string comparable(const std::u16string& lower) {
    std::u16string out;
    bool blank = false;
    for (char16_t c : lower) {
        if (isBlank(c) || c == u'(' || c == u')' || c == u'[' || c == u']' || c == u'-' ||
            c == u'*') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += u' ';
        blank = false;
        out += c;
    }
    return out;
}

// One keyword list of the bundle: the names a genre piece must equal to fall into its class,
// each keyword ("deep house") and each of its words ("deep", "house"). A piece that is only
// part of a word names another genre ("age" of "garage", "beat" of "eurobeat").
struct GenreKeywords {
    GenreKeywords(UINT listId, int listClass) : id(listId), presetClass(listClass) {}

    UINT id;
    int presetClass;
    std::u16string text;  // the list as loaded, to notice a change of language
    std::unordered_set<std::u16string> names;
    bool loaded = false;

    void load(std::u16string loadedText) {
        text = std::move(loadedText);
        loaded = true;
        names.clear();
        const QStringList keywords = QString::fromStdU16String(text).split(u',');
        for (const QString& keyword : keywords) {
            const std::u16string whole = comparable(keyword.toLower().toStdU16String());
            if (!namesSomething(whole)) continue;
            names.insert(whole);
            // A keyword's words lie between the separators a genre is cut at.
            const QStringList words = QString::fromStdU16String(whole).split(
                QRegularExpression(QStringLiteral("[ /|]")), Qt::SkipEmptyParts);
            for (const QString& word : words) {
                std::u16string w = word.toStdU16String();
                if (namesSomething(w)) names.insert(std::move(w));
            }
        }
    }
};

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
            std::u16string part = comparable(tokens.GetToken(i));
            if (namesSomething(part)) parts.push_back(std::move(part));
        }
    } else if (namesSomething(lower)) {
        parts.push_back(comparable(lower));
    }
    if (parts.empty()) return 0;
    // Split once per language: this runs at every song's start. The engine may ask from its own
    // thread.
    static std::mutex mutex;
    static GenreKeywords lists[] = {{313, 1}, {315, 2}, {317, 3}, {318, 4}, {320, 5},
                                    {328, 6}, {327, 5}, {321, 7}, {323, 8}, {325, 9}};
    std::lock_guard lock(mutex);
    for (GenreKeywords& list : lists) {
        std::u16string text = talmo::resources::loadString(list.id);
        if (!list.loaded || text != list.text) list.load(std::move(text));
        for (const std::u16string& part : parts)
            if (list.names.contains(part)) return list.presetClass;
    }
    return 0;
}
