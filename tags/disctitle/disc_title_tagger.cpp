// DiscTitleTagger: the CD database tag server. Asks the CD ripper plug-in for the track table of
// the disc in a drive and hands the tracks out as CDDBMusicItem6_CE001 objects.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cdrip/ripper_plugin.h"
#include "common/registry_utils.h"
#include "disc_title.h"
#include "win/mci.h"
#include "win/module.h"
#include "win/thread.h"

namespace talmo::tags {

namespace {

constexpr std::u16string_view kTaggerScript =
    uR"(HKCR
{
    DiscTitleTagger.DiscTitleTagger6_CE001.1 = s 'DiscTitleTagger6_CE001 Class'
    {
        CLSID = s '{0601139B-4CD0-4A70-AC3D-9FDAA28FAF8C}'
    }
    DiscTitleTagger.DiscTitleTagger6_CE001 = s 'DiscTitleTagger6_CE001 Class'
    {
        CLSID = s '{0601139B-4CD0-4A70-AC3D-9FDAA28FAF8C}'
        CurVer = s 'DiscTitleTagger.DiscTitleTagger6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {0601139B-4CD0-4A70-AC3D-9FDAA28FAF8C} = s 'DiscTitleTagger6_CE001 Class'
        {
            ProgID = s 'DiscTitleTagger.DiscTitleTagger6_CE001.1'
            VersionIndependentProgID = s 'DiscTitleTagger.DiscTitleTagger6_CE001'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{F0E847DC-3FD9-423E-A180-D108404DEED6}'
        }
    }
})";

constexpr std::u16string_view kItemScript =
    uR"(HKCR
{
    DiscTitleTagger.CDDBMusicItem6_CE001.1 = s 'CDDBMusicItem6_CE001 Class'
    {
        CLSID = s '{2758C050-EA90-4F4A-886C-95BF08E1FBC7}'
    }
    DiscTitleTagger.CDDBMusicItem6_CE001 = s 'CDDBMusicItem6_CE001 Class'
    {
        CLSID = s '{2758C050-EA90-4F4A-886C-95BF08E1FBC7}'
        CurVer = s 'DiscTitleTagger.CDDBMusicItem6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {2758C050-EA90-4F4A-886C-95BF08E1FBC7} = s 'CDDBMusicItem6_CE001 Class'
        {
            ProgID = s 'DiscTitleTagger.CDDBMusicItem6_CE001.1'
            VersionIndependentProgID = s 'DiscTitleTagger.CDDBMusicItem6_CE001'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{F0E847DC-3FD9-423E-A180-D108404DEED6}'
        }
    }
})";

// Bytes of one second of CD audio: 44100 Hz, 16 bits, 2 channels.
constexpr long long kBytesPerSecond = 176400;

std::u16string ascii(const char* text) {
    std::u16string out;
    for (; *text; ++text)
        out += static_cast<char16_t>(static_cast<unsigned char>(*text));
    return out;
}

// One track as the plug-in gives it.
struct TrackRecord {
    std::u16string title, artist, album, genre, credits, notes;
    std::u16string volume;  // at most 45 characters
    std::u16string path;    // at most 255 characters
    LONG year = 0, fileSize = 0, sourceType = 0, fileMediaType = 0, track = 0, codecType = 0,
         bitRate = 0, variableBitRate = 0, sampleRate = 0, sampleSize = 0, time = 0, channels = 0;
};

}  // namespace

// ---- the track item ----------------------------------------------------------------------------

class CCDDBMusicItem : public com::ObjectRoot<CCDDBMusicItem>,
                       public com::CoClass<CCDDBMusicItem, CLSID_CDDBMusicItem6_CE001>,
                       public com::DispatchImpl<ICDDBMusicItem6_CE001>,
                       public com::SupportErrorInfoImpl<ICDDBMusicItem6_CE001> {
  public:
    using Interfaces =
        com::Interfaces<ICDDBMusicItem6_CE001, com::As<IDispatch, ICDDBMusicItem6_CE001>,
                        ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"DiscTitleTagger.CDDBMusicItem6_CE001.1";
    static constexpr std::u16string_view registryScript = kItemScript;

    void assign(const TrackRecord& r) {
        auto lock = lockObject();
        year_ = r.year;
        track_ = r.track;
        time_ = r.time;
        bitrate_ = r.bitRate;
        samplerate_ = r.sampleRate;
        channels_ = r.channels;
        filesize_ = r.fileSize;
        sourcetype_ = r.sourceType;
        fileMediaType_ = r.fileMediaType;
        sampleSize_ = r.sampleSize;
        codecType_ = r.codecType;
        variableBitRate_ = r.variableBitRate;
        filePath_ = r.path;
        title_ = r.title;
        album_ = r.album;
        artist_ = r.artist;
        genre_ = r.genre;
        credits_ = r.credits;
        notes_ = r.notes;
        fileVolume_ = r.volume;
    }

#define TALMO_NUMBER(name)                     \
    HRESULT get_##name(LONG* pVal) override {  \
        if (!pVal) return E_POINTER;           \
        auto lock = lockObject();              \
        *pVal = name##_;                       \
        return S_OK;                           \
    }                                          \
    HRESULT put_##name(LONG newVal) override { \
        auto lock = lockObject();              \
        name##_ = newVal;                      \
        return S_OK;                           \
    }
#define TALMO_TEXT(name)                                                              \
    HRESULT get_##name(BSTR* pVal) override {                                         \
        if (!pVal) return E_POINTER;                                                  \
        auto lock = lockObject();                                                     \
        *pVal = SysAllocStringLen(name##_.data(), static_cast<UINT>(name##_.size())); \
        return *pVal ? S_OK : E_OUTOFMEMORY;                                          \
    }                                                                                 \
    HRESULT put_##name(BSTR newVal) override {                                        \
        return com::comBoundary([&] {                                                 \
            auto lock = lockObject();                                                 \
            name##_ = std::u16string(com::inText(newVal));                            \
            return S_OK;                                                              \
        });                                                                           \
    }
    TALMO_NUMBER(year)
    TALMO_NUMBER(track)
    TALMO_NUMBER(time)
    TALMO_NUMBER(bitrate)
    TALMO_NUMBER(samplerate)
    TALMO_NUMBER(channels)
    TALMO_NUMBER(filesize)
    TALMO_NUMBER(sourcetype)
    TALMO_NUMBER(fileMediaType)
    TALMO_NUMBER(sampleSize)
    TALMO_NUMBER(codecType)
    TALMO_NUMBER(variableBitRate)
    TALMO_TEXT(filePath)
    TALMO_TEXT(title)
    TALMO_TEXT(album)
    TALMO_TEXT(artist)
    TALMO_TEXT(genre)
    TALMO_TEXT(credits)
    TALMO_TEXT(notes)
    TALMO_TEXT(fileVolume)
#undef TALMO_NUMBER
#undef TALMO_TEXT

  private:
    LONG year_ = 0, track_ = 0, time_ = 0, bitrate_ = 0, samplerate_ = 0, channels_ = 0,
         filesize_ = 0, sourcetype_ = 0, fileMediaType_ = 0, sampleSize_ = 0, codecType_ = 0,
         variableBitRate_ = 0;
    std::u16string filePath_, title_, album_, artist_, genre_, credits_, notes_, fileVolume_;
};

// ---- the server --------------------------------------------------------------------------------

class CDiscTitleTagger : public com::ObjectRoot<CDiscTitleTagger>,
                         public com::CoClass<CDiscTitleTagger, CLSID_DiscTitleTagger6_CE001>,
                         public com::DispatchImpl<IDiscTitleTagger6_CE001>,
                         public com::SupportErrorInfoImpl<IDiscTitleTagger6_CE001>,
                         public com::ConnectionPointContainerImpl {
  public:
    using Interfaces =
        com::Interfaces<IDiscTitleTagger6_CE001, com::As<IDispatch, IDiscTitleTagger6_CE001>,
                        ISupportErrorInfo, IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"DiscTitleTagger.DiscTitleTagger6_CE001.1";
    static constexpr std::u16string_view registryScript = kTaggerScript;

    void FinalRelease() { unloadPlugin(); }

    HRESULT readMultipleMetaData(VARIANT* musicItem) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!musicItem) return E_POINTER;
            auto lock = lockObject();
            HRESULT hr = buildItems(musicItem);
            unloadPlugin();
            return FAILED(hr) ? E_FAIL : S_OK;
        });
    }

    HRESULT writeMultipleMetaData() override {
        return com::comBoundary([&]() -> HRESULT {
            auto lock = lockObject();
            if (!drive_) return E_FAIL;
            refreshDrive();
            HRESULT hr = loadPlugin();
            if (FAILED(hr)) return hr;
            std::int32_t table[kCDRipperTableSize] = {};
            std::int32_t status = 0;
            bool ok = selectAndPrepare() &&
                      ripper_->functions->readTrackTable(ripper_, table, &status) == 0;
            unloadPlugin();
            return ok ? S_OK : E_FAIL;
        });
    }

    HRESULT registerCDDB(LONG, INT* regValue) override {
        if (!regValue) return E_POINTER;
        *regValue = 0;
        return S_OK;
    }

    HRESULT setCDDriveLetter(INT driveLetter) override {
        if (driveLetter < 'A' || driveLetter > 'Z') return E_FAIL;
        auto lock = lockObject();
        drive_ = static_cast<char16_t>(driveLetter);
        return S_OK;
    }

    HRESULT deleteCDDB() override { return S_OK; }

    HRESULT readMultipleTrackData(VARIANT* musicItem) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!musicItem) return E_POINTER;
            auto lock = lockObject();
            if (!drive_) return E_FAIL;
            HRESULT hr = loadPlugin();
            if (FAILED(hr)) return hr;
            hr = selectAndPrepare() ? buildItems(musicItem) : E_FAIL;
            unloadPlugin();
            return FAILED(hr) ? E_FAIL : S_OK;
        });
    }

    HRESULT requestCDDBInfo() override {
        return com::comBoundary([&]() -> HRESULT {
            auto lock = lockObject();
            if (!drive_) return E_FAIL;
            HRESULT hr = loadPlugin();
            if (FAILED(hr)) return hr;
            if (!selectAndPrepare()) return E_FAIL;  // stays loaded until the next load
            unloadPlugin();
            refreshDrive();
            hr = loadPlugin();
            if (FAILED(hr)) {
                unloadPlugin();
                return hr;
            }
            if (!selectAndPrepare()) {
                unloadPlugin();
                return E_FAIL;
            }
            return S_OK;  // loaded, ready for readMultipleMetaData
        });
    }

    HRESULT CDDBInfoFetched() override {
        return com::comBoundary([&]() -> HRESULT {
            events.fire(DISPID_onCDDBInfoDone);
            return S_OK;
        });
    }

    com::ConnectionPoint events{*this, DIID__IDiscTitleTaggerEvents6_CE001};

  private:
    // Loads the plug-in named in the registry and creates its object. A plug-in still loaded
    // from before is unloaded first.
    HRESULT loadPlugin() {
        unloadPlugin();
        std::u16string current, module;
        {
            PCRegistryUtils settings;
            std::u16string key = settings.root() + u"\\Plugins\\CDRipper";
            if (!settings.readString(HKEY_CURRENT_USER, key, u"Current", current) ||
                current.empty())
                return E_FAIL;
            if (!settings.readString(HKEY_CURRENT_USER, key + u"\\" + current, u"Module", module) ||
                module.empty())
                return E_FAIL;
        }
        // Only a library inside the installation loads (the module rule of LoadLibraryW).
        HMODULE library = LoadLibraryW(module.c_str());
        if (!library) return E_FAIL;
        auto create = reinterpret_cast<CreateCDRipperObjectFn>(
            GetProcAddress(library, "createCDRipperObject"));
        if (!create) {
            FreeLibrary(library);
            return E_FAIL;
        }
        library_ = library;
        CDRipperObject* object = nullptr;
        create(&object);
        ripper_ = object;
        return S_OK;
    }

    // Destroys the object and frees the library. S_OK when an object was destroyed.
    HRESULT unloadPlugin() {
        HRESULT hr = E_FAIL;
        if (library_) {
            auto destroy = reinterpret_cast<DestroyCDRipperObjectFn>(
                GetProcAddress(library_, "destroyCDRipperObject"));
            if (ripper_ && destroy) {
                destroy(ripper_);
                hr = S_OK;
            }
            ripper_ = nullptr;
            FreeLibrary(library_);
            library_ = nullptr;
        }
        ripper_ = nullptr;
        return hr;
    }

    // A plug-in object whose table has the entries this server calls.
    bool usable() const {
        return ripper_ && ripper_->functions && ripper_->functions->selectDrive &&
               ripper_->functions->prepare && ripper_->functions->readTrackTable;
    }

    bool selectAndPrepare() {
        if (!usable()) return false;
        if (ripper_->functions->selectDrive(ripper_, drive_) != 0) return false;
        std::int32_t status = 0;
        return ripper_->functions->prepare(ripper_, &status) == 0;
    }

    // Opens and closes the drive's CD audio device, as a refresh of what the system knows of
    // the disc. Always succeeds.
    void refreshDrive() {
        char root[8];
        std::snprintf(root, sizeof root, "%c:\\", static_cast<char>(drive_));
        char alias[32];
        std::snprintf(alias, sizeof alias, "CD%lu", static_cast<unsigned long>(GetTickCount()));
        char command[128];
        std::snprintf(command, sizeof command, "open %s %s %s %s", root,
                      "type cdaudio shareable wait", "alias", alias);
        char16_t reply[64] = {};
        MCIDEVICEID id = 0;
        if (mciSendStringW(ascii(command).c_str(), reply, 64, nullptr) == 0) {
            for (const char16_t* p = reply; *p >= u'0' && *p <= u'9'; ++p)
                id = id * 10 + static_cast<MCIDEVICEID>(*p - u'0');
        }
        mciSendCommandW(id, MCI_CLOSE, MCI_WAIT, 0);
    }

    // The items of the loaded plug-in's track table, as a VT_ARRAY|VT_VARIANT array.
    HRESULT buildItems(VARIANT* out) {
        if (!usable()) return E_FAIL;
        std::int32_t table[kCDRipperTableSize] = {};
        std::int32_t status = 0;
        if (ripper_->functions->readTrackTable(ripper_, table, &status) != 0) return E_FAIL;
        int count = std::clamp<std::int32_t>(table[0], 0, kCDRipperMaxTracks);

        std::vector<TrackRecord> records;
        for (int i = 1; i <= count; ++i) {
            char text[64];
            TrackRecord r;
            std::snprintf(text, sizeof text, "%c:\\Track%02d.cda", static_cast<char>(drive_), i);
            r.path = ascii(text);
            std::snprintf(text, sizeof text, "%c:", static_cast<char>(drive_));
            r.volume = ascii(text);
            std::snprintf(text, sizeof text, "Track%02d", i);
            r.title = ascii(text);
            r.time = table[i];
            r.fileSize = static_cast<LONG>(std::clamp<long long>(
                static_cast<long long>(table[i]) * kBytesPerSecond, INT32_MIN, INT32_MAX));
            r.sourceType = 3;
            r.fileMediaType = 7;
            r.track = i;
            records.push_back(std::move(r));
        }

        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
        if (!array) return E_OUTOFMEMORY;
        VARIANT* data = nullptr;
        if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) {
            SafeArrayDestroy(array);
            return E_OUTOFMEMORY;
        }
        HRESULT hr = S_OK;
        for (std::size_t i = 0; i < records.size(); ++i) {
            com::ComPtr<com::Object<CCDDBMusicItem>> item;
            hr = com::createObject<CCDDBMusicItem>(item);
            if (FAILED(hr)) break;
            item->assign(records[i]);
            data[i].vt = VT_DISPATCH;
            data[i].pdispVal = static_cast<ICDDBMusicItem6_CE001*>(item.detach());
        }
        SafeArrayUnaccessData(array);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return hr;
        }
        out->vt = VT_ARRAY | VT_VARIANT;
        out->parray = array;
        return S_OK;
    }

    char16_t drive_ = 0;
    CDRipperObject* ripper_ = nullptr;
    HMODULE library_ = nullptr;
};

}  // namespace talmo::tags

TALMO_COM_MODULE(talmo::com::classEntry<talmo::tags::CDiscTitleTagger>(),
                 talmo::com::classEntry<talmo::tags::CCDDBMusicItem>())
