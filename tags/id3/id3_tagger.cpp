// Id3Tagger: the MP3 tag server. Reads a file's MPEG audio properties and its ID3v1/ID3v2 tags
// into a music item and writes a music item's tags back (ID3v2.3 and ID3v1).
#include <algorithm>
#include <climits>

#include "id3.h"
#include "id3_text.h"
#include "music_item.h"
#include "win/text.h"

namespace talmo::tags {

namespace {

// The server's string table (ids 107-110) in its nine languages.
struct Strings {
    LANGID language;
    const char16_t* text[4];
};
constexpr Strings kStrings[] = {
    {0x0409,
     {u"Plugins missing.", u"Reading ID3 tags failed.", u"Editing ID3 tags failed.",
      u"Data access error."}},
    {0x0412,
     {u"플러그인이 없습니다.", u"ID3 태그를 읽지 못했습니다.", u"ID3 태그를 편집하지 못했습니다.",
      u"데이터 액세스 오류입니다."}},
    {0x0411,
     {u"プラグインがありません。", u"ID3 タグの読み込みに失敗しました。",
      u"ID3 タグの編集に失敗しました。", u"データ アクセス エラーです。"}},
    {0x0804, {u"缺少插件。", u"读取 ID3 标签失败。", u"编辑 ID3 标签失败。", u"数据访问错误。"}},
    {0x0404,
     {u"缺少外掛程式。", u"讀取 ID3 標籤失敗。", u"編輯 ID3 標籤失敗。", u"資料存取錯誤。"}},
    {0x0407,
     {u"Plug-ins fehlen.", u"Lesen der ID3-Tags fehlgeschlagen.",
      u"Bearbeiten der ID3-Tags fehlgeschlagen.", u"Datenzugriffsfehler."}},
    {0x040C,
     {u"Modules externes manquants.", u"Échec de la lecture des balises ID3.",
      u"Échec de la modification des balises ID3.", u"Erreur d'accès aux données."}},
    {0x0C0A,
     {u"Faltan complementos.", u"Error al leer las etiquetas ID3.",
      u"Error al editar las etiquetas ID3.", u"Error de acceso a datos."}},
    {0x0410,
     {u"Plug-in mancanti.", u"Lettura dei tag ID3 non riuscita.",
      u"Modifica dei tag ID3 non riuscita.", u"Errore di accesso ai dati."}},
};

enum StringId : UINT {
    kPluginsMissing = 107,
    kReadingFailed = 108,
    kEditingFailed = 109,
    kDataAccessError = 110,
};

// The text of a string id in the calling thread's language (English when there is none).
std::u16string_view loadString(UINT id) {
    if (id < 107 || id > 110) return u"Unknown Error";
    LANGID language = LANGIDFROMLCID(GetThreadLocale());
    const Strings* chosen = nullptr;
    for (const Strings& s : kStrings)
        if (s.language == language) chosen = &s;
    if (!chosen)
        for (const Strings& s : kStrings)
            if (PRIMARYLANGID(s.language) == PRIMARYLANGID(language) &&
                PRIMARYLANGID(language) != LANG_CHINESE)
                chosen = &s;
    if (!chosen && PRIMARYLANGID(language) == LANG_CHINESE)
        chosen = SUBLANGID(language) == SUBLANG_CHINESE_SIMPLIFIED || SUBLANGID(language) == 0x04
                     ? &kStrings[3]
                     : &kStrings[4];
    if (!chosen) chosen = &kStrings[0];
    return chosen->text[id - 107];
}

constexpr std::u16string_view kClassScript =
    uR"(HKCR
{
    Id3Tagger.Id3Tagger6_CE001.1 = s 'Id3Tagger6_CE001 Class'
    {
        CLSID = s '{D34A9174-5250-44B1-8FED-5943F7149C63}'
    }
    Id3Tagger.Id3Tagger6_CE001 = s 'Id3Tagger6_CE001 Class'
    {
        CLSID = s '{D34A9174-5250-44B1-8FED-5943F7149C63}'
        CurVer = s 'Id3Tagger.Id3Tagger6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {D34A9174-5250-44B1-8FED-5943F7149C63} = s 'Id3Tagger6_CE001 Class'
        {
            ProgID = s 'Id3Tagger.Id3Tagger6_CE001.1'
            VersionIndependentProgID = s 'Id3Tagger.Id3Tagger6_CE001'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{A4E5450D-B1FC-4C0A-90DE-C893DB407BD4}'
        }
    }
})";

// A text position of the item: at most 255 characters.
std::u16string itemText(const std::optional<std::u16string>& value) {
    return value ? detail::limitText(*value) : std::u16string();
}

}  // namespace

class CId3Tagger : public com::ObjectRoot<CId3Tagger>,
                   public com::CoClass<CId3Tagger, CLSID_Id3Tagger6_CE001>,
                   public com::DispatchImpl<IPCId3Tagger6_CE001>,
                   public com::SupportErrorInfoImpl<IPCId3Tagger6_CE001>,
                   public com::ConnectionPointContainerImpl {
  public:
    using Interfaces = com::Interfaces<IPCId3Tagger6_CE001, com::As<IDispatch, IPCId3Tagger6_CE001>,
                                       ISupportErrorInfo, IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"Id3Tagger.Id3Tagger6_CE001.1";
    static constexpr std::u16string_view registryScript = kClassScript;

    HRESULT readMetaData(BSTR source, VARIANT* pMusicItem) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!pMusicItem) return E_POINTER;
            std::u16string path(com::inText(source));
            std::unique_ptr<ByteSource> file = platformFileSystem().openRead(path);
            if (!file) return report(kPluginsMissing);
            CachedSource cached(*file);
            AudioProperties audio;
            if (!scanMpegAudio(cached, audio)) return report(kPluginsMissing);
            TagRecord tags = readTags(cached);

            using namespace MusicItem;
            MusicItemBuilder item(kMp3Count);
            if (!item.valid()) return report(kReadingFailed);
            item.setUI4(bitrate, audio.bitRate);
            item.setUI4(samplerate, audio.sampleRate);
            item.setUI4(channels, audio.channels);
            item.setUI4(duration, audio.duration);
            item.setI4(fileSize,
                       static_cast<LONG>(std::min<std::int64_t>(audio.fileSize, INT32_MAX)));
            item.setText(fileVolume, drivePart(path));
            item.setText(artist, tags.artist);
            item.setText(album, tags.album);
            item.setText(genre, tags.genre);
            item.setText(title, tags.title);
            item.setUI4(year, static_cast<ULONG>(std::max(tags.year, 0)));
            item.setText(comments, tags.comments);
            item.setText(credits, u"");
            item.setText(notes, u"");
            item.setText(filePath, path);
            item.setUI4(reserved15, 0);
            item.setUI4(variableBitRate, 0);
            item.setUI4(sampleSize, 0);
            item.setText(drm, u"FALSE");
            item.setUI4(track, static_cast<ULONG>(std::max(tags.track, 0)));
            item.setI4(contentSourceFlag, tags.contentSource);
            item.setI4(protectedValue, 0);
            item.setI4(du1, 0);
            item.setText(du2, u"");
            item.setText(prid, u"");
            item.setI4(coid, 0);
            item.setText(lyrics, tags.lyrics);
            return item.detach(pMusicItem);
        });
    }

    HRESULT writeMetaData(BSTR dest, VARIANT pMusicItem) override {
        return com::comBoundary([&]() -> HRESULT {
            // The array is ours from here on: takeWriteItem destroys it.
            WriteValues values;
            switch (takeWriteItem(pMusicItem, values)) {
                case WriteItemResult::notAnArray:
                    return report(kDataAccessError);
                case WriteItemResult::invalid:
                    return report(kDataAccessError, E_INVALIDARG);
                case WriteItemResult::ok:
                    break;
            }
            TagRecord record;
            record.artist = itemText(values.artist);
            record.album = itemText(values.album);
            record.genre = itemText(values.genre);
            record.title = itemText(values.title);
            record.comments = itemText(values.comments);
            record.credits = itemText(values.credits);
            record.notes = itemText(values.notes);
            record.year = static_cast<std::int32_t>(std::min<ULONG>(values.year, INT32_MAX));
            record.track = static_cast<std::int32_t>(std::min<ULONG>(values.track, INT32_MAX));
            std::u16string path(com::inText(dest));
            if (path.empty() || writeTags(platformFileSystem(), path, record) != kTagOk)
                return report(kEditingFailed);
            return S_OK;
        });
    }

    com::ConnectionPoint events{*this, DIID__IPCId3TaggerEvents6_CE001};

  private:
    static HRESULT report(UINT id, HRESULT hr = E_FAIL) {
        return error(loadString(id), IID_IPCId3Tagger6_CE001, hr);
    }
};

}  // namespace talmo::tags

TALMO_COM_MODULE(talmo::com::classEntry<talmo::tags::CId3Tagger>())

extern "C" TALMO_API HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    return talmo::tags::installTagServer(talmo::com::thisModule(), bInstall, pszCmdLine,
                                         u"Id3Tagger_DllInstall.rgs");
}
