// AsfTagger: the WMA tag server. Reads a Windows Media file's header attributes into a music item
// and writes a music item's tags back, through the Windows Media metadata editor; the sampling
// rate and channel count come from the reader's output format.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "asf_item.h"
#include "music_item.h"
#include "win/file.h"
#include "win/wmsdk.h"
#include "write_access.h"

namespace talmo::tags {

namespace {

constexpr std::u16string_view kClassScript =
    uR"(HKCR
{
    AsfTagger.PCAsfTagger6_CE001.1 = s 'PCAsfTagger6_CE001 Class'
    {
        CLSID = s '{6CDF9450-6F76-4DB6-BB77-A4E31C138CDA}'
    }
    AsfTagger.PCAsfTagger6_CE001 = s 'PCAsfTagger6_CE001 Class'
    {
        CLSID = s '{6CDF9450-6F76-4DB6-BB77-A4E31C138CDA}'
        CurVer = s 'AsfTagger.PCAsfTagger6_CE001.1'
    }
    NoRemove CLSID
    {
        ForceRemove {6CDF9450-6F76-4DB6-BB77-A4E31C138CDA} = s 'PCAsfTagger6_CE001 Class'
        {
            ProgID = s 'AsfTagger.PCAsfTagger6_CE001.1'
            VersionIndependentProgID = s 'AsfTagger.PCAsfTagger6_CE001'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{FB34861A-FD28-42A2-B224-4BF608ACCC42}'
        }
    }
})";

// The size of a file as the C runtime sees it; 0 when it cannot be opened. The length of the
// open file is its end's position, without seeking and reading a block there.
ULONG fileSizeOf(const std::u16string& path) {
    FILE* f = _wfopen(path.c_str(), u"rb");
    if (!f) return 0;
    long long size = std::max(_filelengthi64(_fileno(f)), 0ll);
    std::fclose(f);
    return static_cast<ULONG>(std::clamp<long long>(size, 0, 0xFFFFFFFFll));
}

}  // namespace

class CAsfTagger : public com::ObjectRoot<CAsfTagger>,
                   public com::CoClass<CAsfTagger, CLSID_PCAsfTagger6_CE001>,
                   public com::DispatchImpl<IPCAsfTagger6_CE001>,
                   public com::SupportErrorInfoImpl<IPCAsfTagger6_CE001>,
                   public com::ConnectionPointContainerImpl {
  public:
    using Interfaces = com::Interfaces<IPCAsfTagger6_CE001, com::As<IDispatch, IPCAsfTagger6_CE001>,
                                       ISupportErrorInfo, IConnectionPointContainer>;
    static constexpr const char16_t* progId = u"AsfTagger.PCAsfTagger6_CE001.1";
    static constexpr std::u16string_view registryScript = kClassScript;

    HRESULT readMetaData(BSTR source, VARIANT* pMusicItem) override {
        return com::comBoundary([&]() -> HRESULT {
            if (!pMusicItem) return E_POINTER;
            auto lock = lockObject();
            currentPath_ = std::u16string(com::inText(source));
            asf::FileFacts facts;
            facts.path = currentPath_;
            // The reader opens the file on a thread of its own while the size and the header
            // are read here; its answer is waited for once the header is in.
            com::ComPtr<IWMReader> reader;
            std::optional<asf::FormatQuery> format;
            if (SUCCEEDED(WMCreateReader(nullptr, 0, reader.put())))
                format.emplace(reader.get(), facts.path);
            facts.fileSize = fileSizeOf(facts.path);

            com::ComPtr<IWMMetadataEditor> editor;
            com::ComPtr<IWMHeaderInfo> info;
            HRESULT hr = openEditor(facts.path, editor, info);
            if (FAILED(hr)) return hr;  // the query closes the reader as it ends
            if (format) format->finish(asf::kOpenWaitMs, facts.sampleRate, facts.channels);
            MusicItemBuilder item(MusicItem::kCount);
            if (!item.valid()) {
                editor->Close();
                return E_OUTOFMEMORY;
            }
            asf::readItem(info.get(), facts, item);
            editor->Close();
            return item.detach(pMusicItem);
        });
    }

    HRESULT writeMetaData(BSTR dest, VARIANT pMusicItem) override {
        return com::comBoundary([&]() -> HRESULT {
            auto lock = lockObject();
            currentPath_ = std::u16string(com::inText(dest));
            // The array is ours from here on: takeWriteItem destroys it, whatever follows.
            WriteValues values;
            switch (takeWriteItem(pMusicItem, values)) {
                case WriteItemResult::notAnArray:
                    return E_FAIL;
                case WriteItemResult::invalid:
                    return E_INVALIDARG;
                case WriteItemResult::ok:
                    break;
            }
            com::ComPtr<IWMMetadataEditor> editor;
            com::ComPtr<IWMHeaderInfo> info;
            HRESULT hr = openEditor(currentPath_, editor, info);
            if (FAILED(hr)) return hr;
            // A read-only file fails as its flush would: nothing is written.
            if (isReadOnlyFile(currentPath_)) {
                editor->Close();
                return E_FAIL;
            }
            if (FAILED(asf::writeItem(info.get(), values))) {
                editor->Close();  // nothing of this item reaches the file
                return E_FAIL;
            }
            return FAILED(editor->Flush()) ? E_FAIL : S_OK;
        });
    }

    com::ConnectionPoint events{*this, DIID__IPCAsfTaggerEvents6_CE001};

  private:
    static HRESULT openEditor(const std::u16string& path, com::ComPtr<IWMMetadataEditor>& editor,
                              com::ComPtr<IWMHeaderInfo>& info) {
        HRESULT hr = WMCreateEditor(editor.put());
        if (FAILED(hr)) return hr;
        hr = editor->Open(path.c_str());
        if (FAILED(hr)) return hr;
        hr = editor.queryInterface(info);
        if (FAILED(hr)) editor->Close();
        return hr;
    }

    std::u16string currentPath_;
};

}  // namespace talmo::tags

TALMO_COM_MODULE(talmo::com::classEntry<talmo::tags::CAsfTagger>())

extern "C" TALMO_API HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    return talmo::tags::installTagServer(talmo::com::thisModule(), bInstall, pszCmdLine,
                                         u"AsfTagger_DllInstall.rgs");
}
