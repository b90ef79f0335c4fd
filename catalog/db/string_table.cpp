#include "string_table.h"

#include <map>
#include <mutex>

#include "win/text.h"

namespace {

// Languages of the translated strings, in the order of the columns below.
const LANGID kLanguages[] = {1031, 1034, 1036, 1040, 1041, 1042, 1028, 2052};

struct Translated {
    UINT id;
    const char16_t* english;
    const char16_t* text[8];
};

const Translated kTranslated[] = {
    {536,
     u"Local",
     {u"Lokal", u"Local", u"Local", u"Locale", u"ローカル", u"로컬", u"本機", u"本地"}},
    {537,
     u"Data CD",
     {u"Daten-CD", u"CD de datos", u"CD de données", u"CD dati", u"データCD", u"데이터 CD",
      u"資料光碟", u"数据 CD"}},
    {538,
     u"Audio CD",
     {u"Audio-CD", u"CD de sonido", u"CD audio", u"CD audio", u"オーディオCD", u"오디오 CD",
      u"音訊光碟", u"音频 CD"}},
    {539,
     u"Portable",
     {u"Tragbares Gerät", u"Dispositivo portátil", u"Portable", u"Portatile", u"ポータブル",
      u"포터블", u"可攜式裝置", u"便携机"}},
    {563,
     u"Network",
     {u"Netzwerk", u"Red", u"Réseau", u"Rete", u"ネットワーク", u"네트워크", u"網路", u"网络"}},
    {543,
     u"Hard Drive",
     {u"Festplatte", u"Unidad de disco duro", u"Lecteur de disque dur", u"Disco rigido",
      u"ハードドライブ", u"하드 드라이브", u"硬碟", u"硬盘"}},
    {544,
     u"Removable Hard Drive",
     {u"Wechselfestplatte", u"Unidad de disco extraíble", u"Disque dur amovible",
      u"Disco rigido rimovibile", u"リムーバブルハードドライブ", u"이동식 하드 드라이브",
      u"可移式硬碟", u"可移动硬盘"}},
    {545,
     u"Compact Flash",
     {u"Compact Flash", u"Compact Flash", u"Compact Flash", u"Flash compatta",
      u"コンパクトフラッシュ", u"컴팩트 플래시", u"壓縮快閃記憶體", u"Compact Flash"}},
    {546,
     u"Multi Media Card",
     {u"Multi Media Card", u"Multi Media Card", u"Carte Multi Media ", u"Scheda multimediale",
      u"マルチメディアカード", u"멀티 미디어 카드", u"多媒體記憶卡", u"多媒体卡"}},
    {547,
     u"Smart Media Card",
     {u"Smart Media Card", u"Smart Media Card", u"Carte Smart Media ", u"Scheda Smart Media",
      u"スマートメディアカード", u"스마트 미디어 카드", u"智慧型媒體記憶卡", u"智能媒体卡"}},
    {548,
     u"Memory Stick",
     {u"Memory Stick", u"Memory Stick", u"Barrette de mémoire", u"Stick di memoria",
      u"メモリースティック", u"메모리 스틱", u"Memory Stick記憶卡", u"存储条"}},
    {549,
     u"Audio CD",
     {u"Audio-CD", u"CD de sonido", u"CD audio", u"CD audio", u"オーディオCD", u"오디오 CD",
      u"音訊光碟", u"音频 CD"}},
    {550,
     u"Data CD",
     {u"Daten-CD", u"CD de datos", u"CD de données", u"CD dati", u"データCD", u"데이터 CD",
      u"資料光碟", u"数据 CD"}},
    {551,
     u"Pocket Zip",
     {u"Pocket Zip", u"Pocket Zip", u"Pocket Zip", u"Zip tascabile", u"Pocket Zip", u"포켓 Zip",
      u"Pocket Zip", u"袖珍式Zip"}},
    {552,
     u"Data Play",
     {u"Data Play", u"Data Play", u"DataPlay", u"DataPlay", u"Data Play", u"Data Play",
      u"Data Play", u"Data Play"}},
    {553,
     u"RAM Drive",
     {u"RAM-Laufwerk", u"Unidad RAM", u"Lecteur Ram", u"Unità Ram", u"Ramドライブ", u"램 드라이브",
      u"虛擬磁碟機", u"Ram 驱动器"}},
    {555,
     u"Http Streaming",
     {u"Http-Streaming", u"Http Streaming", u"Http Streaming", u"Streaming http",
      u"HTTPストリーミング", u"Http 스트리밍", u"Http 流式記錄", u"Http 流式处理"}},
    {556,
     u"Flash",
     {u"Flash", u"Flash", u"Flash", u"Flash", u"フラッシュ", u"플래시", u"Flash", u"闪存"}},
};

// The same in every language.
struct Fixed {
    UINT id;
    const char16_t* text;
};

const char16_t kFlat20[] = u"50,50,50,50,50,50,50,50,50,50,50,50,50,50,50,50,50,50,50,50";
const char16_t kRock20[] = u"22,21,23,21,38,57,53,42,34,18,22,21,23,21,38,57,53,42,34,18";
const char16_t kPop20[] = u"34,30,36,43,58,35,39,49,22,24,34,30,36,43,58,35,39,49,22,24";
const char16_t kJazz20[] = u"69,59,44,32,22,27,36,58,64,73,69,59,44,32,22,27,36,58,64,73";
const char16_t kClassical20[] = u"38,36,38,44,31,22,41,45,29,51,38,36,38,44,31,22,41,45,29,51";
const char16_t kFlat5[] = u"50,50,50,50,50";
const char16_t kRock5[] = u"24,35,62,36,40";
const char16_t kPop5[] = u"37,60,39,53,20";
const char16_t kJazz5[] = u"58,37,39,60,71";
const char16_t kClassical5[] = u"41,33,52,40,55";

const Fixed kFixed[] = {
    {540, kMusicLockerName},
    {541, u"-"},
    {554, u"IDE"},
    {557, u"QS V4"},
    {558, u"PLP"},
    {559, u"M3U"},
    {560, u"QSL"},
    {561, u"PLS"},
    {562, kMusicLockerName},
    {564, u"5"},
    {565, u"Flat"},
    {566, u"Rock"},
    {567, u"Pop"},
    {568, u"Jazz"},
    {569, u"Classical"},
    {570, kFlat20},
    {571, kRock20},
    {572, kPop20},
    {573, kJazz20},
    {574, kClassical20},
    {575, kFlat5},
    {576, kRock5},
    {577, kPop5},
    {578, kJazz5},
    {579, kClassical5},
    {599, u"148"},
    {800, u"2"},
    {801, u"My Computer"},
    {802, u"Portable Device"},
};

// The Korean table names and orders three presets differently.
const Fixed kKorean[] = {
    {567, u"Hip-Hop"}, {568, u"Classical"}, {569, u"Jazz"},     {572, kPop20}, {573, kClassical20},
    {574, kJazz20},    {577, kPop5},        {578, kClassical5}, {579, kJazz5},
};

// The built-in genres (GenreEnum k is string 599 + k): the preset number, a comma, the name.
const char16_t* const kGenres[148] = {
    u"1,Blues",
    u"1,Classic Rock",
    u"1,Country",
    u"1,Dance",
    u"1,Disco",
    u"1,Funk",
    u"1,Grunge",
    u"2,Hip-Hop",
    u"4,Jazz",
    u"1,Metal",
    u"1,New Age",
    u"1,Oldies",
    u"1,Other",
    u"1,Pop",
    u"1,R&B",
    u"1,Rap",
    u"1,Reggae",
    u"1,Rock",
    u"1,Techno",
    u"1,Industrial",
    u"1,Alternative",
    u"1,Ska",
    u"1,Death Metal",
    u"1,Pranks",
    u"1,Soundtrack",
    u"1,Euro-Techno",
    u"1,Ambient",
    u"1,Trip-Hop",
    u"1,Vocal",
    u"4,Jazz+Funk",
    u"1,Fusion",
    u"1,Trance",
    u"3,Classical",
    u"1,Instrumental",
    u"1,Acid",
    u"1,House",
    u"1,Game",
    u"1,Sound Clip",
    u"1,Gospel",
    u"1,Noise",
    u"1,AlternRock",
    u"1,Bass",
    u"1,Soul",
    u"1,Punk",
    u"1,Space",
    u"1,Meditative",
    u"1,Instrumental Pop",
    u"1,Instrumental Rock",
    u"1,Ethnic",
    u"1,Gothic",
    u"1,Darkwave",
    u"1,Techno-Industrial",
    u"1,Electronic",
    u"1,Pop-Folk",
    u"1,Eurodance",
    u"1,Dream",
    u"1,Southern Rock",
    u"1,Comedy",
    u"1,Cult",
    u"1,Gangsta",
    u"1,Top 40",
    u"1,Christian Rap",
    u"1,Pop/Funk",
    u"1,Jungle",
    u"1,Native American",
    u"1,Cabaret",
    u"1,New Wave",
    u"1,Psychadelic",
    u"1,Rave",
    u"1,Showtunes",
    u"1,Trailer",
    u"1,Lo-Fi",
    u"1,Tribal",
    u"1,Acid Punk",
    u"1,Acid Jazz",
    u"1,Polka",
    u"1,Retro",
    u"1,Musical",
    u"1,Rock & Roll",
    u"1,Hard Rock",
    u"1,Folk",
    u"1,Folk-Rock",
    u"1,National Folk",
    u"1,Swing",
    u"1,Fast Fusion",
    u"1,Bebob",
    u"1,Latin",
    u"1,Revival",
    u"1,Celtic",
    u"1,Bluegrass",
    u"1,Avantgarde",
    u"1,Gothic Rock",
    u"1,Progressive Rock",
    u"1,Psychedelic Rock",
    u"1,Symphonic Rock",
    u"1,Slow Rock",
    u"1,Big Band",
    u"1,Chorus",
    u"1,Easy Listening",
    u"1,Acoustic",
    u"1,Humour",
    u"1,Speech",
    u"1,Chanson",
    u"1,Opera",
    u"1,Chamber Music",
    u"1,Sonata",
    u"1,Symphony",
    u"1,Booty Bass",
    u"1,Primus",
    u"1,Porn Groove",
    u"1,Satire",
    u"1,Slow Jam",
    u"1,Club",
    u"1,Tango",
    u"1,Samba",
    u"1,Folklore",
    u"1,Ballad",
    u"1,Power Ballad",
    u"1,Rhythmic Soul",
    u"1,Freestyle",
    u"1,Duet",
    u"1,Punk Rock",
    u"1,Drum Solo",
    u"1,Acapella",
    u"1,Euro-House",
    u"1,Dance Hall",
    u"1,Goa",
    u"1,Drum & Bass",
    u"1,Club-House",
    u"1,Hardcore",
    u"1,Terror",
    u"1,Indie",
    u"1,BritPop",
    u"1,Negerpunk",
    u"1,Polsk Punk",
    u"1,Beat",
    u"1,Christian Gangsta Rap",
    u"1,Heavy Metal",
    u"1,Black Metal",
    u"1,Crossover",
    u"1,Contemporary Christian",
    u"1,Christian Rock",
    u"1,Merengue",
    u"1,Salsa",
    u"1,Thrash Metal",
    u"1,Anime",
    u"1,Jpop",
    u"1,Synthpop",
};

const char16_t* find(UINT id, LANGID lang) {
    if (lang == 1042) {
        for (const Fixed& f : kKorean) {
            if (f.id == id) return f.text;
        }
    }
    for (const Translated& t : kTranslated) {
        if (t.id != id) continue;
        for (std::size_t i = 0; i < 8; ++i) {
            if (kLanguages[i] == lang) return t.text[i];
        }
        return t.english;
    }
    for (const Fixed& f : kFixed) {
        if (f.id == id) return f.text;
    }
    if (id > kIdsGenreCount && id <= kIdsGenreCount + 148) return kGenres[id - kIdsGenreCount - 1];
    return nullptr;
}

}  // namespace

LANGID catalogLanguage(LCID locale) {
    LANGID lang = LANGIDFROMLCID(locale);
    switch (lang) {
        case 1028:
        case 1031:
        case 1033:
        case 1034:
        case 1036:
        case 1040:
        case 1041:
        case 1042:
        case 2052:
            return lang;
        default:
            break;
    }
    switch (PRIMARYLANGID(lang)) {
        case LANG_GERMAN:
            return 1031;
        case LANG_SPANISH:
            return 1034;
        case LANG_FRENCH:
            return 1036;
        case LANG_ITALIAN:
            return 1040;
        case LANG_JAPANESE:
            return 1041;
        case LANG_KOREAN:
            return 1042;
        case LANG_CHINESE:
            // Hong Kong and Macao write the traditional characters, Singapore the simplified.
            return (SUBLANGID(lang) == SUBLANG_CHINESE_SIMPLIFIED || SUBLANGID(lang) == 4) ? 2052
                                                                                           : 1028;
        default:
            return 1033;
    }
}

bool loadCatalogString(UINT id, std::u16string& out, LCID locale) {
    if (locale == 0) locale = GetThreadLocale();
    const char16_t* t = find(id, catalogLanguage(locale));
    if (!t) return false;
    out = t;
    return true;
}

namespace {

struct NameCache {
    struct Entry {
        UINT id = 0;  // 0: no string
        std::u16string text;
        bool loaded = false;
        LCID locale = 0;
    };
    std::mutex mu;
    std::map<std::int32_t, Entry> entries;

    std::u16string get(std::int32_t value) {
        std::lock_guard g(mu);
        auto it = entries.find(value);
        if (it == entries.end()) return {};
        Entry& e = it->second;
        LCID locale = GetThreadLocale();
        if (e.loaded && e.locale == locale) return e.text;
        std::u16string t;
        if (e.id == 0 || !loadCatalogString(e.id, t, locale)) return e.text;
        // At most 254 characters, as the buffer of the resource loader held.
        if (t.size() > 254) t.resize(254);
        e.text = t;
        e.loaded = true;
        e.locale = locale;
        return e.text;
    }
};

NameCache& sourceTypes() {
    static NameCache* c = [] {
        auto* n = new NameCache;
        const UINT ids[] = {536, 537, 538, 539, 540, 563, 541};
        for (int v = 1; v <= 7; ++v)
            n->entries[v].id = ids[v - 1];
        return n;
    }();
    return *c;
}

NameCache& mediaTypes() {
    static NameCache* c = [] {
        auto* n = new NameCache;
        for (int v = 1; v <= 14; ++v)
            n->entries[v].id = kIdsFileMediaTypeFirst + static_cast<UINT>(v - 1);
        n->entries[15].id = 0;
        return n;
    }();
    return *c;
}

NameCache& playlistFormats() {
    static NameCache* c = [] {
        auto* n = new NameCache;
        const UINT ids[] = {557, 557, 558, 559, 560, 561, 562};
        for (int v = 1; v <= 7; ++v)
            n->entries[v].id = ids[v - 1];
        return n;
    }();
    return *c;
}

}  // namespace

std::u16string loadSourceTypeName(std::int32_t value) {
    return sourceTypes().get(value);
}

std::u16string loadFileMediaTypeName(std::int32_t value) {
    return mediaTypes().get(value);
}

std::u16string loadPlaylistFormatName(std::int32_t value) {
    return playlistFormats().get(value);
}
