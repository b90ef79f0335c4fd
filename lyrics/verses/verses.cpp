// tHubVerses: the lyrics plug-in's exports. The host loads it for one command, hands it the
// selected songs and runs the command; the plug-in reaches LyricStore through its own binding,
// loaded from the plug-in's own folder.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <map>
#include <string>

#include "common/message_script.h"
#include "common/plugin_manager.h"
#include "song_table.h"
#include "verses.h"
#include "win/utf.h"
#include "win/window.h"

namespace {

// The plug-in's own strings (it speaks Korean only).
const std::map<UINT, std::u16string>& stringTable() {
    static const std::map<UINT, std::u16string> table = {
        {101, u"Windows 소켓 초기화에 실패하였습니다."},
        {102, u" "},
        {103, u"아티스트"},
        {104, u"제목"},
        {105, u"Talmo Hub"},
        {469, u"제목 혹은 아티스트란에 검색어를 입력해 주십시오."},
        {470, u"검색 결과를 찾을 수 없습니다."},
        {471, u"가사를 출력하는데 실패했습니다."},
        {472, u"가사 마킹에 실패했습니다."},
        {473, u"태그에 삽입되어 있는 가사를 지우시겠습니까?"},
        {474, u"가사 마킹에 성공하였습니다."},
        {475, u"재생시간"},
        {476, u"해당 음악 파일이 존재하지 않습니다.\n\n파일의 경로를 다시 한번 확인해 주십시오."},
        {477, u"마킹되어 있는 가사를 지우는데 실패했습니다."},
        {482, u"확인(&O)"},
        {483, u"취소(&C)"},
        // The message boxes' answers (the toolkit's own texts are English).
        {491, u"예(&Y)"},
        {492, u"아니요(&N)"},
        {484, u"LyricStore.dll 파일을 로드 하는데 실패하였습니다."},
        {485, u"휴대용 장치의 정보를 로드 하는데 실패하였습니다."},
        {486, u"선택하신 파일(들)의 가사를 삭제하시겠습니까?"},
        {487, u"가사 지우기를 취소 하시겠습니까?"},
        {488, u"%d 파일의 가사를 삭제하였습니다."},
        {479, u"%d 파일이 자동 가사 입력에 실패하였습니다."},
        {480, u"%d 파일이 자동 가사 입력에 성공하였습니다."},
        {481, u"자동 가사 입력을 취소 하시겠습니까?"},
        // A search the service did not answer (no service, a time-out) is told apart from one
        // that found nothing.
        {489, u"가사 검색에 실패했습니다."},
        // Without a service address nothing is asked: the user must set one first.
        {490,
         u"가사 서비스의 주소가 설정되어 있지 않아 가사를 찾을 수 없습니다.\n\n"
         u"HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub 아래의 \"LyricsServiceHost\" 값에 "
         u"서비스의 주소를 입력해 주십시오."},
    };
    return table;
}

// Bitmap 155: the result list's row marks, cells of 14 x 9 on magenta (the transparent colour).
const char* const kRowMarks[] = {
    "28 9 4 1",
    "m c #FF00FF",
    "b c #3C3C3C",
    "g c #8C8C8C",
    "w c #FFFFFF",
    "mmmmmmbbbmmmmmmmmmmmmmmmmmmm",
    "mmmmmmbmbbbmmmbbbbbbbbbbbmmm",
    "mmmmmmbmmmbbmmbwwwwwwwwwbmmm",
    "mmmmmmbmmmmmmmbwgggggggwbmmm",
    "mmmmmmbmmmmmmmbwwwwwwwwwbmmm",
    "mmmbbbbmmmmmmmbwgggggwwwbmmm",
    "mmbbbbbmmmmmmmbwwwwwwwwwbmmm",
    "mmbbbbbmmmmmmmbwgggggggwbmmm",
    "mmmbbbmmmmmmmmbbbbbbbbbbbmmm",
};

struct Command {
    int id;
    const char16_t* menu;
};
const Command kCommands[] = {
    {1, u"가사 찾기... "},
    {2, u"자동 가사 입력..."},
    {3, u"가사 지우기"},
};
const char16_t kDescription[] = u"Talmo Hub 가사 플러그인 모듈";

bool inTable(int entry) {
    return entry >= 0 && entry < static_cast<int>(std::size(kCommands));
}

}  // namespace

SongInfoTable g_songs;

std::u16string FileNameOf(const std::u16string& path) {
    const auto slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

QFont PluginFont() {
    QFont font;
    // Copied texts, no literals: the toolkit's font cache keeps the face names after this module
    // is unloaded, and a literal's text lives in the module's own memory.
    font.setFamilies({QString::fromUtf8("굴림"), QString::fromUtf8("Gulim"),
                      QString::fromUtf8("NanumGothic"), QString::fromUtf8("NanumBarunGothic")});
    font.setPointSize(9);
    return font;
}

QPixmap LoadPluginBitmap(UINT id) {
    if (id != 155) return {};
    return QPixmap(kRowMarks);
}

std::u16string LoadPluginString(UINT id) {
    auto it = stringTable().find(id);
    return it == stringTable().end() ? std::u16string() : it->second;
}

int ShowPluginMessage(UINT id, UINT style, HWND) {
    const std::u16string text = LoadPluginString(id);
    // The icon is traced too: tests tell a failure from a notice by it.
    talmo::TraceLine("ShowPluginMessage " + std::to_string(style & 0xF0) + ": " +
                     talmo::toUtf8(text));
    if (int scripted = talmo::ScriptedMessageAnswer()) return scripted;
    const UINT buttons = style & 0xF;
    const bool question = buttons == 4 /* Yes and No */;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return question ? 7 /* No */ : 1 /* OK */;
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(QString::fromStdU16String(LoadPluginString(105)));
    box.setText(QString::fromStdU16String(text));
    switch (style & 0xF0) {
        case 0x10:
            box.setIcon(QMessageBox::Critical);
            break;
        case 0x20:
            box.setIcon(QMessageBox::Question);
            break;
        case 0x40:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    if (question) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.button(QMessageBox::Yes)->setText(QString::fromStdU16String(LoadPluginString(491)));
        box.button(QMessageBox::No)->setText(QString::fromStdU16String(LoadPluginString(492)));
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(QString::fromStdU16String(LoadPluginString(482)));
    }
    const int r = box.exec();
    return r == QMessageBox::Yes ? 6 : r == QMessageBox::No ? 7 : 1;
}

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int GetPluginCount() {
    return static_cast<int>(std::size(kCommands));
}

EXPORT int GetPluginVersion() {
    return 2;
}

EXPORT int GetID(int entry) {
    return inTable(entry) ? kCommands[entry].id : 0;
}

EXPORT const char16_t* GetMenuStr(int entry) {
    return inTable(entry) ? kCommands[entry].menu : nullptr;
}

EXPORT const char16_t* GetDescription(int entry) {
    // One buffer for every entry; the next call overwrites it.
    static char16_t buffer[256];
    if (!inTable(entry)) return nullptr;
    std::char_traits<char16_t>::copy(buffer, kDescription, std::size(kDescription));
    return buffer;
}

EXPORT BOOL Init(HINSTANCE, HWND hostWindow) {
    if (!g_pluginManager.LoadModuleFromOwnFolder()) ShowPluginMessage(484, kMbIconStop, hostWindow);
    if (g_pluginManager.InitPlayerInfoFromOwnFolder() == 0) {
        ShowPluginMessage(485, kMbIconStop, hostWindow);
        return 0;
    }
    return 1;
}

EXPORT void ReleaseSongInfos() {
    g_songs.Release();
}

EXPORT void Quit() {
    ReleaseSongInfos();
    g_pluginManager.FreeModule();
}

EXPORT int AddSongInfo(const char16_t* path, const char16_t* title, const char16_t* artist,
                       int seconds) {
    g_songs.Add(path, title, artist, seconds);
    return 0;
}

EXPORT int LoadLyricDialog(HWND parent, int) {
    if (!IsWindow(parent)) return 0;
    return RunLyricSearch(parent);
}

EXPORT int GetAutoLyric(HWND parent) {
    if (!IsWindow(parent)) return 0;
    return RunAutoLyric(parent);
}

EXPORT int DeleteLyric(HWND parent) {
    if (!IsWindow(parent)) return 0;
    if (ShowPluginMessage(486, kMbYesNo | kMbIconQuestion, parent) != kIdYes) return 0;
    return RunDeleteLyric(parent);
}
