/*
 * Copies the settings record to and from registry values under kProductKey, one named value per
 * field, so a name must be spelled the same in LoadOption and SaveOption. The folder list and the
 * sync list travel as multi-string values through helpers that open their own CRegistryKey. The
 * volume has no field in the record and passes directly between the registry and shellhost.
 * Loading also acts on the system: once the values are in, it applies auto-start, the file types
 * and the audio-CD command from them.
 */
#include "option_manager.h"

#include "common/registry_value.h"
#include "registry_access.h"
#include "shell_host.h"
#include "tokenizer.h"
#include "utils.h"
#include "win/text.h"

using talmo::text::format;

namespace {

// The file types of m_nExtension's bits, in bit order.
constexpr const char16_t* kExtensions[] = {u"mp3", u"wma", u"wav", u"cda", u"m3u", u"pls"};

}  // namespace

// Overlays the stored values on whatever the record already holds, then fills the folders that are
// still empty. If the key cannot be opened, the volume, auto-start, file types and CD command are
// left untouched and only the folder defaults apply.
void COptionManager::LoadOption() {
    OPTION_INFO& o = m_option;
    const std::u16string music = GetMyMusicFolder();
    // Set before the key is opened, so that it is both the fallback for the "directory" read and
    // the value left when opening fails.
    o.m_strDirectory = music;

    CRegistrySettings reg;
    if (reg.OpenKey(kProductKey, TRUE)) {
        o.m_strDirectory = reg.ReadString(u"directory", o.m_strDirectory.c_str());
        o.m_strSkinName = reg.ReadString(u"skin_name", o.m_strSkinName.c_str());
        reg.ReadPoint(u"main_pos", o.m_ptMainPos);
        reg.ReadRect(u"main_rect", o.m_rcMain);
        reg.ReadRect(u"mainex_rect", o.m_rcMainEx);
        reg.ReadRect(u"mini_rect", o.m_rcMini);
        o.m_bMiniShow = reg.ReadInt(u"mini_show", o.m_bMiniShow);
        o.m_bPlaylistShow = reg.ReadInt(u"playlist_show", o.m_bPlaylistShow);
        o.m_nVisualizationShow = reg.ReadInt(u"visualization_show", o.m_nVisualizationShow);
        o.m_bAutoExecute = reg.ReadInt(u"autoexecute", o.m_bAutoExecute);
        o.m_bAutoDevice = reg.ReadInt(u"autodevice", o.m_bAutoDevice);
        o.m_bStayTop = reg.ReadInt(u"staytop", o.m_bStayTop);
        o.m_bAutoPreset = reg.ReadInt(u"autopreset", o.m_bAutoPreset);
        o.m_bAutoUpdate = reg.ReadInt(u"autoupdate", o.m_bAutoUpdate);
        o.m_bAutoFWUpdate = reg.ReadInt(u"autofirmware", o.m_bAutoFWUpdate);
        LoadLibraryList(o.m_arLibraryFolders);
        o.m_bAutoCDPlay = reg.ReadInt(u"autocdplay", o.m_bAutoCDPlay);
        o.m_strEncodingPath = reg.ReadString(u"encodingpath", o.m_strEncodingPath.c_str());
        o.m_bEnableCDDB = reg.ReadInt(u"enablecddb", o.m_bEnableCDDB);
        o.m_bAutoEject = reg.ReadInt(u"autoeject", o.m_bAutoEject);
        o.m_bAddLibrary = reg.ReadInt(u"addlibrary", o.m_bAddLibrary);
        o.m_nEncodeBitrate = reg.ReadInt(u"encodebitrate", o.m_nEncodeBitrate);
        o.m_nEncodeFormat = reg.ReadInt(u"encodeformat", o.m_nEncodeFormat);
        o.m_nExtension = reg.ReadInt(u"extension", o.m_nExtension);
        o.m_nRepeat = reg.ReadInt(u"repeat", o.m_nRepeat);
        o.m_bRandom = reg.ReadInt(u"random", o.m_bRandom);
        o.m_bRemain = reg.ReadInt(u"remain", o.m_bRemain);
        o.m_nSongIndex = reg.ReadInt(u"songindex", o.m_nSongIndex);
        // Takes effect at once instead of waiting in the record; 50 is used when no volume is
        // stored.
        shellhost::SetVolume(reg.ReadInt(u"volume", 50));
        o.m_bMute = reg.ReadInt(u"mute", o.m_bMute);
        o.m_nPresetIndex = reg.ReadInt(u"preset_index", o.m_nPresetIndex);
        o.m_strPreset = reg.ReadString(u"preset", o.m_strPreset.c_str());
        // Value names count from 1 while the array counts from 0: "eq1" fills m_nEQ[0] and "eq10"
        // fills m_nEQ[9].
        for (int i = 0; i < 10; ++i)
            o.m_nEQ[i] = reg.ReadInt(format(u"eq%d", i + 1).c_str(), o.m_nEQ[i]);
        for (int i = 0; i < 10; ++i)
            o.m_nCustomEQ[i] = reg.ReadInt(format(u"ceq%d", i + 1).c_str(), o.m_nCustomEQ[i]);
        reg.ReadRect(u"ml_rect", o.m_rcMediaLibrary);
        o.m_bMediaLibraryShow = reg.ReadInt(u"ml_show", o.m_bMediaLibraryShow);
        // The spelling "ml_spliter" is part of the stored format; changing it here or in
        // SaveOption alone would lose the saved position.
        o.m_nMediaLibrarySplitter = reg.ReadInt(u"ml_spliter", o.m_nMediaLibrarySplitter);
        o.m_nSearchType = reg.ReadInt(u"search_type", o.m_nSearchType);
        o.m_nSyncMode = reg.ReadInt(u"syncmode", o.m_nSyncMode);
        o.m_nAutoMode = reg.ReadInt(u"automode", o.m_nAutoMode);
        LoadSyncList(o.m_strSyncList);
        o.m_nTunerLocation = reg.ReadInt(u"tunerlocation", o.m_nTunerLocation);
        if (o.m_strDirectory.empty()) o.m_strDirectory = music;

        // An auto-start entry that is already set is left alone, whatever the option says.
        // Otherwise only the exact value 1 turns it on; a stored 2 passes 0.
        if (!IsAutoStartSet()) SetAutoStart(o.m_bAutoExecute == 1 ? 1 : 0);

        const std::u16string program = GetQuotedProgramPath();
        const std::u16string command = GetOpenCommand();
        // The bit number is also the index into kExtensions, so the limit of 6 must match that
        // array. With m_nExtension 0x05, bits 0 and 2 register ".mp3" and ".wav"; a clear bit is
        // merely skipped and removes no registration.
        for (int bit = 0; bit < 6; ++bit) {
            if (!(o.m_nExtension & (1 << bit))) continue;
            RegisterFileType(program, format(u".%s", kExtensions[bit]), u"talmohub.File",
                             u"Talmo Hub Media File", command);
        }
        // Called whether the option is on or off, with the flag passed along, unlike the file
        // types above.
        SetAudioCDAutoplay(program, o.m_bAutoCDPlay);
    }

    // These checks stand outside the key block so that they also run when it was skipped. They
    // catch stored empty strings too, which the read fallbacks let through.
    if (o.m_strDirectory.empty()) o.m_strDirectory = music;
    if (o.m_arLibraryFolders.empty()) o.m_arLibraryFolders.push_back(music);
    if (o.m_strEncodingPath.empty()) o.m_strEncodingPath = music;
}

// Gives the caller no result: if the key cannot be opened, it returns with nothing written, the
// two lists included.
void COptionManager::SaveOption() {
    OPTION_INFO& o = m_option;
    CRegistrySettings reg;
    if (!reg.OpenKey(kProductKey, TRUE)) return;
    reg.WriteString(u"directory", o.m_strDirectory.c_str());
    reg.WriteString(u"skin_name", o.m_strSkinName.c_str());
    reg.WritePoint(u"main_pos", o.m_ptMainPos);
    reg.WriteRect(u"main_rect", o.m_rcMain);
    reg.WriteRect(u"mainex_rect", o.m_rcMainEx);
    reg.WriteRect(u"mini_rect", o.m_rcMini);
    reg.WriteBool(u"mini_show", o.m_bMiniShow);
    reg.WriteBool(u"playlist_show", o.m_bPlaylistShow);
    reg.WriteInt(u"visualization_show", o.m_nVisualizationShow);
    reg.WriteBool(u"autoexecute", o.m_bAutoExecute);
    reg.WriteBool(u"autodevice", o.m_bAutoDevice);
    reg.WriteBool(u"staytop", o.m_bStayTop);
    reg.WriteBool(u"autopreset", o.m_bAutoPreset);
    reg.WriteBool(u"autoupdate", o.m_bAutoUpdate);
    reg.WriteBool(u"autofirmware", o.m_bAutoFWUpdate);
    SaveLibraryList(o.m_arLibraryFolders);
    reg.WriteBool(u"autocdplay", o.m_bAutoCDPlay);
    reg.WriteString(u"encodingpath", o.m_strEncodingPath.c_str());
    reg.WriteBool(u"enablecddb", o.m_bEnableCDDB);
    reg.WriteBool(u"autoeject", o.m_bAutoEject);
    reg.WriteBool(u"addlibrary", o.m_bAddLibrary);
    reg.WriteInt(u"encodebitrate", o.m_nEncodeBitrate);
    reg.WriteInt(u"encodeformat", o.m_nEncodeFormat);
    reg.WriteInt(u"extension", o.m_nExtension);
    reg.WriteInt(u"repeat", o.m_nRepeat);
    reg.WriteBool(u"random", o.m_bRandom);
    reg.WriteBool(u"remain", o.m_bRemain);
    reg.WriteInt(u"preset_index", o.m_nPresetIndex);
    reg.WriteString(u"preset", o.m_strPreset.c_str());
    for (int i = 0; i < 10; ++i)
        reg.WriteInt(format(u"eq%d", i + 1).c_str(), o.m_nEQ[i]);
    for (int i = 0; i < 10; ++i)
        reg.WriteInt(format(u"ceq%d", i + 1).c_str(), o.m_nCustomEQ[i]);
    reg.WriteInt(u"songindex", o.m_nSongIndex);
    // Asked from shellhost at the moment of saving, as the record holds no copy.
    reg.WriteInt(u"volume", shellhost::Volume());
    reg.WriteBool(u"mute", o.m_bMute);
    // Must come before the write below, so that the window's current rectangle is stored and not
    // the one loaded at start. This updates the record as well.
    shellhost::LibraryWindowRect(o.m_rcMediaLibrary);
    reg.WriteRect(u"ml_rect", o.m_rcMediaLibrary);
    reg.WriteBool(u"ml_show", o.m_bMediaLibraryShow);
    reg.WriteInt(u"ml_spliter", o.m_nMediaLibrarySplitter);
    reg.WriteInt(u"search_type", o.m_nSearchType);
    reg.WriteInt(u"syncmode", o.m_nSyncMode);
    reg.WriteInt(u"automode", o.m_nAutoMode);
    SaveSyncList(o.m_strSyncList);
    reg.WriteInt(u"tunerlocation", o.m_nTunerLocation);
}

// Reads into a local list first, so a missing value or one that is not a multi-string leaves
// `folders` as it was. A stored empty list does replace it, and LoadOption then adds the music
// folder.
void COptionManager::LoadLibraryList(std::vector<std::u16string>& folders) {
    CRegistryValue v;
    if (!CRegistryKey().ReadValue(kProductKey, u"librarylist", v)) return;
    std::vector<std::u16string> list;
    if (v.GetMultiString(list)) folders = std::move(list);
}

// Writes the whole list as one value, replacing the previous one, so folders removed from the
// vector disappear from the registry too.
void COptionManager::SaveLibraryList(const std::vector<std::u16string>& folders) {
    CRegistryValue v;
    v.SetMultiString(folders);
    CRegistryKey().WriteValue(kProductKey, u"librarylist", v);
}

// Joins the stored strings with commas, none before the first: "Rock" and "Jazz" give "Rock,Jazz".
// `text` is assigned only after a successful read; a stored empty list makes it empty.
void COptionManager::LoadSyncList(std::u16string& text) {
    CRegistryValue v;
    std::vector<std::u16string> list;
    if (!CRegistryKey().ReadValue(kProductKey, u"synclist", v) || !v.GetMultiString(list)) return;
    std::u16string joined;
    for (std::size_t i = 0; i < list.size(); ++i)
        joined += (i ? u"," : u"") + list[i];
    text = joined;
}

// The reverse of LoadSyncList: "Rock,Jazz" is split at the comma and stored as two strings.
void COptionManager::SaveSyncList(const std::u16string& text) {
    CTokenizer tok(text, ',', '"');
    std::vector<std::u16string> list;
    // CTokenizer numbers its tokens from 1, hence the start at 1 and the inclusive end.
    for (int i = 1; i <= tok.GetCount(); ++i)
        list.push_back(tok.GetToken(i));
    CRegistryValue v;
    v.SetMultiString(list);
    CRegistryKey().WriteValue(kProductKey, u"synclist", v);
}
