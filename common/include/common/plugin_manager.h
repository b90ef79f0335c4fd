// The lyrics library, bound late by name: whether a music file holds lyrics, and the player
// information it reads from "PlayerInfos.ini".
#pragma once

#include <memory>
#include <string>

#include "lyricstore.h"
#include "win/base.h"

// The players the lyrics library knows: 50 entries of 100-byte names, filled by its
// GetPlayerInfos export.
class CPlayerInfoTable : public PlayerNameTable {
  public:
    CPlayerInfoTable();
    ~CPlayerInfoTable();
    CPlayerInfoTable(const CPlayerInfoTable&) = delete;
    CPlayerInfoTable& operator=(const CPlayerInfoTable&) = delete;

    void Destroy(int) override {}
    void SetText(const void*) override {}
    void AllocText(std::int32_t) override {}

  private:
    char buffers_[50][100]{};
};

class CPluginBase {
  public:
    virtual ~CPluginBase() = default;
    virtual int InitPlayerInfo(const char16_t* path) = 0;
    virtual int InitDefaultPlayerInfo() = 0;
    virtual int IsLyrics(const char16_t* path) = 0;
    virtual int GetPlayerCount() { return m_table.count; }
    virtual void* GetPlayerEntry(int i);
    virtual void* GetCurrentPlayerEntry();
    virtual int GetCurrPlayerIndex();
    virtual int SetPlayerInfo(int x);
    virtual int SearchLyrics(void* x) = 0;
    virtual int SearchLyricsView(void* x) = 0;
    virtual int MarkLyrics(void* x) = 0;
    virtual int DeleteLyrics(const char16_t* x) = 0;
    virtual int SetLyrics(const char16_t* x, int y) = 0;
    virtual int GetFullLyrics(void* x) = 0;
    virtual int GetLyricsOneLine(void* x) = 0;
    virtual int AutoGetLyrics(void* x) = 0;

    HMODULE m_hModule = nullptr;
    char16_t m_szFolder[260]{};
    CPlayerInfoTable m_table;

  protected:
    // The export of that name, null when the module or the export is missing.
    template <typename Fn>
    Fn Bind(const char* name) const;
};

class CLyricPlugin : public CPluginBase {
  public:
    int InitPlayerInfo(const char16_t* path) override;
    int InitDefaultPlayerInfo() override;
    int IsLyrics(const char16_t* path) override;
    int SearchLyrics(void* x) override;
    int SearchLyricsView(void* x) override;
    int MarkLyrics(void* x) override;
    int DeleteLyrics(const char16_t* x) override;
    int SetLyrics(const char16_t* x, int y) override;
    int GetFullLyrics(void* x) override;
    int GetLyricsOneLine(void* x) override;
    int AutoGetLyrics(void* x) override;
};

class CPluginFactory {
  public:
    CPluginBase* Create();
    ~CPluginFactory();

  private:
    CPluginBase* m_pPlugin = nullptr;
};

class CPluginManager {
  public:
    CPluginManager();
    ~CPluginManager();
    // TRUE when the module at that path was loaded.
    BOOL LoadModule(const std::u16string& path);
    // TRUE when no module remains loaded.
    BOOL FreeModule();
    int InitPlayerInfo(const std::u16string& path);
    // The player information beside the loaded module.
    int InitDefaultPlayerInfo();
    int IsLyrics(const std::u16string& path);
    // Loads "LyricStore.dll" from the folder of the module this binding is linked into (the
    // plug-in's own file), keeping that folder; TRUE when loaded.
    BOOL LoadModuleFromOwnFolder();
    // The player information of "PlayerInfos.ini" in that folder; 0 when it cannot be read or
    // the library is not loaded.
    int InitPlayerInfoFromOwnFolder();
    // Forwarders to the library; 0 (-1 for the index) when the library or the export is missing.
    int GetPlayerCount();
    // The player's name (UTF-8 as the library fills it); empty outside the table.
    std::string GetPlayerName(int index);
    int SetPlayer(int index);
    int GetCurrPlayerIndex();
    int SearchLyrics(void* request);
    int SearchLyricsView(void* request);
    int MarkLyrics(void* request);
    int AutoGetLyrics(void* request);
    int DeleteLyrics(const std::u16string& path);
    const std::u16string& GetOwnFolder() const { return m_strOwnFolder; }
    bool IsLoaded() const { return m_pPlugin && m_pPlugin->m_hModule; }

  private:
    CPluginFactory m_factory;
    CPluginBase* m_pPlugin = nullptr;
    std::u16string m_strOwnFolder;
};

extern CPluginManager g_pluginManager;
