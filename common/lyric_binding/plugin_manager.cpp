/*
 * Loads a lyric library at run time and forwards calls to functions it exports by name. The global
 * manager works through one CLyricPlugin, which its factory creates and later deletes. LoadModule
 * has to succeed first: until a handle is stored, lookups yield null and the forwarding calls
 * return a fixed fallback. Setting up player information then hands the plugin's name table to the
 * library, and the player queries read from that table.
 */
#include "common/plugin_manager.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "win/module.h"
#include "win/utf.h"

CPluginManager g_pluginManager;

CPlayerInfoTable::CPlayerInfoTable() {
    // The name pointers refer to buffers inside this same object. A plain memberwise copy would
    // still point into the original's buffers.
    for (int i = 0; i < 50; ++i)
        entries[i].name = buffers_[i];
}

CPlayerInfoTable::~CPlayerInfoTable() = default;

// Looks the export up afresh on every call, so no function pointer is kept that could outlive the
// module. The result is null without a module or when the export is missing, and callers must test
// for that. Fn is not checked against the export, so it has to match the real signature.
template <typename Fn>
Fn CPluginBase::Bind(const char* name) const {
    if (!m_hModule) return nullptr;
    return reinterpret_cast<Fn>(GetProcAddress(m_hModule, name));
}

// Checks against the table's capacity of 50, not against the number of filled entries;
// GetPlayerName does the stricter check itself.
void* CPluginBase::GetPlayerEntry(int i) {
    return i >= 0 && i < 50 ? m_table.entries[i].name : nullptr;
}

void* CPluginBase::GetCurrentPlayerEntry() {
    int i = GetCurrPlayerIndex();
    // When the export is missing the index is -1, which fails the first test and gives null.
    return i >= 0 && i < m_table.count ? m_table.entries[i].name : nullptr;
}

int CPluginBase::GetCurrPlayerIndex() {
    auto fn = Bind<int (*)()>("GetCurrPlayerIndex");
    return fn ? fn() : -1;
}

int CPluginBase::SetPlayerInfo(int x) {
    auto fn = Bind<int (*)(int)>("LDBSetPlayerInfo");
    return fn ? fn(x) : 0;
}

// The library takes paths as UTF-8 Windows-form text.
int CLyricPlugin::InitPlayerInfo(const char16_t* path) {
    auto init = Bind<int (*)(const char*)>("LDBInitPlayerInfo");
    if (!init) return 0;
    // A null path is passed on as null, not as an empty string. The converted text has to stay
    // alive until the library call returns.
    std::string narrow = path ? talmo::toUtf8(path) : std::string();
    int r = init(path ? narrow.c_str() : nullptr);
    auto infos = Bind<int (*)(PlayerNameTable*)>("GetPlayerInfos");
    // A non-zero r counts as success and is then replaced by the result of GetPlayerInfos: r = 1
    // followed by 3 returns 3. With r = 0 the table is not passed on at all.
    if (r != 0 && infos) return infos(&m_table);
    return r;
}

int CLyricPlugin::InitDefaultPlayerInfo() {
    // No separator is added here because LoadModule stores the folder with its trailing one.
    std::u16string path = std::u16string(m_szFolder) + u"PlayerInfos.ini";
    return InitPlayerInfo(path.c_str());
}

int CLyricPlugin::IsLyrics(const char16_t* path) {
    auto fn = Bind<int (*)(const char*)>("LDBIsLyrics");
    if (!fn) return 0;
    std::string narrow = path ? talmo::toUtf8(path) : std::string();
    return fn(path ? narrow.c_str() : nullptr);
}

// Missing is the value returned when the export is absent: 0, except -1 for GetLyricsOneLine. Text
// goes through as UTF-16 here, unlike the UTF-8 conversion in IsLyrics.
#define TALMO_PASS1(Method, Arg, Export, Missing) \
    int CLyricPlugin::Method(Arg x) {             \
        auto fn = Bind<int (*)(Arg)>(Export);     \
        return fn ? fn(x) : (Missing);            \
    }
TALMO_PASS1(SearchLyrics, void*, "LDBSearchLyricsW", 0)
TALMO_PASS1(SearchLyricsView, void*, "LDBSearchLyricsViewW", 0)
TALMO_PASS1(MarkLyrics, void*, "LDBMarkLyrics2W", 0)
TALMO_PASS1(DeleteLyrics, const char16_t*, "LDBDeleteLyricsW", 0)
TALMO_PASS1(GetFullLyrics, void*, "LDBGetFullLyricsW", 0)
TALMO_PASS1(GetLyricsOneLine, void*, "LDBGetLyricsOneLineW", -1)
TALMO_PASS1(AutoGetLyrics, void*, "LDBAutoGetLyricsW", 0)
#undef TALMO_PASS1

int CLyricPlugin::SetLyrics(const char16_t* x, int y) {
    auto fn = Bind<int (*)(const char16_t*, int)>("LDBSetLyricsW");
    return fn ? fn(x, y) : 0;
}

// The factory keeps ownership; the manager merely borrows the returned pointer and must not delete
// it.
CPluginBase* CPluginFactory::Create() {
    m_pPlugin = new CLyricPlugin();
    return m_pPlugin;
}

CPluginFactory::~CPluginFactory() {
    delete m_pPlugin;
}

// Members are initialised in declaration order, so m_factory has to be declared before m_pPlugin.
CPluginManager::CPluginManager() : m_pPlugin(m_factory.Create()) {}

CPluginManager::~CPluginManager() {
    // Runs before the members are destroyed, so the plugin holding the handle still exists.
    FreeModule();
}

BOOL CPluginManager::LoadModule(const std::u16string& path) {
    if (!m_pPlugin) return FALSE;
    m_pPlugin->m_hModule = LoadLibraryW(path.c_str());
    if (!m_pPlugin->m_hModule) return FALSE;
    // The module's own folder (with its separator), where its player information lies.
    char16_t file[1024] = {};
    DWORD n = GetModuleFileNameW(m_pPlugin->m_hModule, file, 1024);
    // A length of 1024 means the path was cut off and 0 means failure; both give an empty folder.
    std::u16string folder(file, n < 1024 ? n : 0);
    folder.resize(folder.rfind(u'\\') == std::u16string::npos ? 0 : folder.rfind(u'\\') + 1);
    // The zero fill removes an earlier, longer folder and supplies the terminator, which std::copy
    // does not write. A folder of 260 or more characters is left empty, yet the load still
    // succeeds.
    std::fill(std::begin(m_pPlugin->m_szFolder), std::end(m_pPlugin->m_szFolder), u'\0');
    if (folder.size() < 260) std::copy(folder.begin(), folder.end(), m_pPlugin->m_szFolder);
    return TRUE;
}

BOOL CPluginManager::FreeModule() {
    if (!m_pPlugin) return TRUE;
    // The handle is cleared only if FreeLibrary succeeds, so a failed release returns FALSE and
    // keeps it. With nothing loaded the answer is TRUE.
    if (m_pPlugin->m_hModule && FreeLibrary(m_pPlugin->m_hModule)) m_pPlugin->m_hModule = nullptr;
    return m_pPlugin->m_hModule == nullptr;
}

int CPluginManager::InitPlayerInfo(const std::u16string& path) {
    return m_pPlugin ? m_pPlugin->InitPlayerInfo(path.c_str()) : 0;
}

int CPluginManager::InitDefaultPlayerInfo() {
    return m_pPlugin ? m_pPlugin->InitDefaultPlayerInfo() : 0;
}

int CPluginManager::IsLyrics(const std::u16string& path) {
    return m_pPlugin ? m_pPlugin->IsLyrics(path.c_str()) : 0;
}

BOOL CPluginManager::LoadModuleFromOwnFolder() {
    static const int anchor = 0;
    char16_t file[1024] = {};
    const DWORD n = GetModuleFileNameW(talmo::fs::moduleOf(&anchor), file, 1024);
    std::u16string own(file, n < 1024 ? n : 0);
    const auto slash = own.rfind(u'\\');
    // Stored before the load is tried, because InitPlayerInfoFromOwnFolder builds its path from it
    // later.
    m_strOwnFolder = slash == std::u16string::npos ? std::u16string() : own.substr(0, slash + 1);
    if (m_strOwnFolder.empty()) return FALSE;
    return LoadModule(m_strOwnFolder + u"LyricStore.dll");
}

int CPluginManager::InitPlayerInfoFromOwnFolder() {
    if (!IsLoaded() || m_strOwnFolder.empty()) return 0;
    return InitPlayerInfo(m_strOwnFolder + u"PlayerInfos.ini");
}

int CPluginManager::GetPlayerCount() {
    return IsLoaded() ? m_pPlugin->GetPlayerCount() : 0;
}

std::string CPluginManager::GetPlayerName(int index) {
    if (!IsLoaded() || index < 0 || index >= m_pPlugin->GetPlayerCount()) return {};
    const auto* name = static_cast<const char*>(m_pPlugin->GetPlayerEntry(index));
    // The table's buffers are 100 bytes; a name is never read beyond them.
    return name ? std::string(name, strnlen(name, 100)) : std::string();
}

int CPluginManager::SetPlayer(int index) {
    return IsLoaded() ? m_pPlugin->SetPlayerInfo(index) : 0;
}

// The fallback is -1 because 0 is a valid player index.
int CPluginManager::GetCurrPlayerIndex() {
    return IsLoaded() ? m_pPlugin->GetCurrPlayerIndex() : -1;
}

int CPluginManager::SearchLyrics(void* request) {
    return IsLoaded() ? m_pPlugin->SearchLyrics(request) : 0;
}

int CPluginManager::SearchLyricsView(void* request) {
    return IsLoaded() ? m_pPlugin->SearchLyricsView(request) : 0;
}

int CPluginManager::MarkLyrics(void* request) {
    return IsLoaded() ? m_pPlugin->MarkLyrics(request) : 0;
}

int CPluginManager::AutoGetLyrics(void* request) {
    return IsLoaded() ? m_pPlugin->AutoGetLyrics(request) : 0;
}

int CPluginManager::DeleteLyrics(const std::u16string& path) {
    return IsLoaded() ? m_pPlugin->DeleteLyrics(path.c_str()) : 0;
}
