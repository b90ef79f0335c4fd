// RiffTagger: the WAV tag server. Reports a RIFF WAVE file's audio format, duration and data
// size; it reads and writes no tags.
#include <memory>

#include "byte_source.h"
#include "music_item.h"
#include "riff.h"
#include "win/msacm.h"

namespace talmo::tags {

namespace {

constexpr std::u16string_view kClassScript =
    uR"(HKCR
{
    RiffTagger.PCRiffTagger6_CE001.1 = s 'PCRiffTagger6_CE001 Class'
    {
        CLSID = s '{5B01DA65-F16B-4946-876F-903257E85E54}'
    }
    RiffTagger.PCRiffTagger6_CE001 = s 'PCRiffTagger6_CE001 Class'
    {
        CLSID = s '{5B01DA65-F16B-4946-876F-903257E85E54}'
        CurVer = s 'RiffTagger.PCRiffTagger6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {5B01DA65-F16B-4946-876F-903257E85E54} = s 'PCRiffTagger6_CE001 Class'
        {
            ProgID = s 'RiffTagger.PCRiffTagger6_CE001.1'
            VersionIndependentProgID = s 'RiffTagger.PCRiffTagger6_CE001'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{1A71CBF3-D2DD-4313-8307-110D6AD26F8D}'
        }
    }
})";

// Opens (and closes again) a conversion stream from the source to the PCM destination.
bool openConversion(const WAVEFORMATEX* source, const WAVEFORMATEX* destination) {
    HACMSTREAM stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, const_cast<WAVEFORMATEX*>(source),
                      const_cast<WAVEFORMATEX*>(destination), nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR)
        return false;
    acmStreamClose(stream, 0);
    return true;
}

}  // namespace

class CRiffTagger : public com::ObjectRoot<CRiffTagger>,
                    public com::CoClass<CRiffTagger, CLSID_PCRiffTagger6_CE001>,
                    public com::DispatchImpl<IPCRiffTagger6_CE001>,
                    public com::SupportErrorInfoImpl<IPCRiffTagger6_CE001>,
                    public com::ConnectionPointContainerImpl {
  public:
    using Interfaces =
        com::Interfaces<IPCRiffTagger6_CE001, com::As<IDispatch, IPCRiffTagger6_CE001>,
                        ISupportErrorInfo, IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"RiffTagger.PCRiffTagger6_CE001.1";
    static constexpr std::u16string_view registryScript = kClassScript;

    HRESULT readMetaData(BSTR source, VARIANT* pMusicItem) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!pMusicItem) return E_POINTER;
            std::u16string path(com::inText(source));
            riff::WaveInfo wave;
            {
                std::unique_ptr<ByteSource> file = platformFileSystem().openRead(path);
                if (!file) return E_FAIL;
                CachedSource cached(*file);
                if (riff::readWaveInfo(cached, wave, &openConversion) != riff::WaveError::none)
                    return E_FAIL;
            }
            using namespace MusicItem;
            MusicItemBuilder item(kCount);
            if (!item.valid()) return E_OUTOFMEMORY;
            item.setUI4(bitrate, 0);
            item.setUI4(samplerate, wave.sampleRate);
            item.setUI4(channels, wave.channels);
            item.setUI4(duration, wave.duration);
            item.setUI4(fileSize, wave.dataSize);
            item.setText(fileVolume, drivePart(path));
            for (LONG text : {artist, album, genre, title})
                item.setText(text, u"");
            item.setUI4(year, 0);
            for (LONG text : {comments, credits, notes})
                item.setText(text, u"");
            item.setText(filePath, path);
            item.setUI4(reserved15, 0);
            item.setUI4(variableBitRate, 0);
            item.setUI4(sampleSize, wave.formatBits);
            item.setText(drm, u"FALSE");
            item.setUI4(track, 0);
            item.setI4(contentSourceFlag, 0);
            item.setI4(protectedValue, 0);
            item.setI4(du1, 0);
            item.setText(du2, u"");
            item.setText(prid, u"");
            item.setI4(coid, 0);
            return item.detach(pMusicItem);
        });
    }

    // Nothing is written; the item stays the caller's.
    HRESULT writeMetaData(BSTR, VARIANT) override { return E_NOTIMPL; }

    com::ConnectionPoint events{*this, DIID__IPCRiffTaggerEvents6_CE001};
};

}  // namespace talmo::tags

TALMO_COM_MODULE(talmo::com::classEntry<talmo::tags::CRiffTagger>())

extern "C" TALMO_API HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    return talmo::tags::installTagServer(talmo::com::thisModule(), bInstall, pszCmdLine,
                                         u"RiffTagger_DllInstall.rgs");
}
