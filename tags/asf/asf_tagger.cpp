// AsfTagger: the WMA tag server. Reads a Windows Media file's header attributes into a music item
// and writes a music item's tags back, through the Windows Media metadata editor; the sampling
// rate and channel count come from the reader's output format.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "asf_item.h"
#include "music_item.h"
#include "win/file.h"
#include "win/thread.h"
#include "win/wmsdk.h"

namespace talmo::tags {

namespace {

// How long readMetaData waits for the reader to report the opened file. The reader reports
// every open, successful or not; the bound only keeps a stuck open from holding the caller.
constexpr DWORD kOpenWaitMs = 30'000;

// The reader's status asking for a second wait before the open is complete.
constexpr HRESULT kWaitAgainStatus = static_cast<HRESULT>(0xC00D0033u);

// A status that stands for "the reader never reported".
constexpr HRESULT kOpenTimedOut = HRESULT_FROM_WIN32(WAIT_TIMEOUT);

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

// The reader's callback: the open status is stored, then the event is signalled.
class ReaderCallback final : public IWMReaderCallback {
  public:
    explicit ReaderCallback(HANDLE event) : event_(event) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWMStatusCallback) ||
            IsEqualGUID(riid, IID_IWMReaderCallback)) {
            *ppv = static_cast<IWMReaderCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }
    HRESULT OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE, BYTE*, void*) override {
        if (status == WMT_OPENED || status == 22) {
            status_ = hr;
            SetEvent(event_);
        }
        return S_OK;
    }
    HRESULT OnSample(DWORD, QWORD, QWORD, DWORD, INSSBuffer*, void*) override { return S_OK; }

    HRESULT status() const { return status_; }

  private:
    ~ReaderCallback() = default;
    std::atomic<ULONG> refs_{1};
    HANDLE event_;
    std::atomic<HRESULT> status_{kOpenTimedOut};
};

// The size of a file as the C runtime sees it; 0 when it cannot be opened.
ULONG fileSizeOf(const std::u16string& path) {
    FILE* f = _wfopen(path.c_str(), u"rb");
    if (!f) return 0;
    long long size = _fseeki64(f, 0, SEEK_END) == 0 ? _ftelli64(f) : 0;
    std::fclose(f);
    return static_cast<ULONG>(std::clamp<long long>(size, 0, 0xFFFFFFFFll));
}

// The reader's output 0: its sampling rate and channel count; zeros when any step fails.
void queryFormat(const std::u16string& path, ULONG& sampleRate, ULONG& channels) {
    sampleRate = 0;
    channels = 0;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return;
    com::ComPtr<IWMReader> reader;
    if (FAILED(WMCreateReader(nullptr, 0, reader.put()))) {
        CloseHandle(event);
        return;
    }
    com::ComPtr<ReaderCallback> callback;
    callback.attach(new ReaderCallback(event));
    auto waitForStatus = [&] {
        return WaitForSingleObject(event, kOpenWaitMs) == WAIT_OBJECT_0 ? callback->status()
                                                                        : kOpenTimedOut;
    };
    HRESULT hr = reader->Open(path.c_str(), callback.get(), nullptr);
    if (SUCCEEDED(hr)) hr = waitForStatus();
    if (hr == kWaitAgainStatus) hr = waitForStatus();
    if (SUCCEEDED(hr)) {
        com::ComPtr<IWMOutputMediaProps> props;
        alignas(WM_MEDIA_TYPE) BYTE buffer[1024];
        DWORD size = sizeof buffer;
        auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer);
        if (SUCCEEDED(reader->GetOutputProps(0, props.put())) &&
            SUCCEEDED(props->GetMediaType(type, &size)) && type->pbFormat && type->cbFormat >= 16 &&
            IsEqualGUID(type->formattype, WMFORMAT_WaveFormatEx) && type->pbFormat >= buffer &&
            type->pbFormat + 16 <= buffer + sizeof buffer) {
            WAVEFORMATEX format{};
            std::memcpy(&format, type->pbFormat, std::min<std::size_t>(type->cbFormat, 18));
            sampleRate = format.nSamplesPerSec;
            channels = format.nChannels;
        }
    }
    reader->Close();  // also stops an open that never reported
    reader.reset();
    CloseHandle(event);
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
            facts.fileSize = fileSizeOf(facts.path);
            queryFormat(facts.path, facts.sampleRate, facts.channels);

            com::ComPtr<IWMMetadataEditor> editor;
            com::ComPtr<IWMHeaderInfo> info;
            HRESULT hr = openEditor(facts.path, editor, info);
            if (FAILED(hr)) return hr;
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
