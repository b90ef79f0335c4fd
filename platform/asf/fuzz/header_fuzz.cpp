// libFuzzer target over the ASF header path: the attributes of a header read from memory, then
// the same bytes as a file, edited (texts of the content description and of the extended one, a
// number) and written back, and the written file read again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "win/utf.h"
#include "win/wmsdk.h"

namespace {

std::filesystem::path gFolder;

void removeFolder() {
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
}

void readAll(IWMHeaderInfo* info) {
    WORD count = 0;
    if (FAILED(info->GetAttributeCount(0, &count))) return;
    for (WORD i = 0; i < count; ++i) {
        WORD stream = 0, nameLength = 0, valueLength = 0;
        WMT_ATTR_DATATYPE type;
        if (FAILED(info->GetAttributeByIndex(i, &stream, nullptr, &nameLength, &type, nullptr,
                                             &valueLength)))
            continue;
        std::u16string name(nameLength, u'\0');
        std::string value(valueLength, '\0');
        info->GetAttributeByIndex(i, &stream, name.data(), &nameLength, &type,
                                  reinterpret_cast<BYTE*>(value.data()), &valueLength);
    }
    for (const char16_t* name : {u"Title", u"Author", u"Copyright", u"Description", u"Rating",
                                 u"Duration", u"Bitrate", u"WM/TrackNumber"}) {
        WORD stream = 0, length = 0;
        WMT_ATTR_DATATYPE type;
        if (SUCCEEDED(info->GetAttributeByName(&stream, name, &type, nullptr, &length))) {
            std::string value(length, '\0');
            info->GetAttributeByName(&stream, name, &type, reinterpret_cast<BYTE*>(value.data()),
                                     &length);
        }
    }
}

void setText(IWMHeaderInfo* info, const char16_t* name, const std::u16string& text) {
    info->SetAttribute(0, name, WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<WORD>((text.size() + 1) * 2));
}

// Opens the editor on the file; null when the file is refused.
IWMHeaderInfo* openFile(const std::u16string& path, IWMMetadataEditor** editor) {
    if (FAILED(WMCreateEditor(editor))) return nullptr;
    IWMHeaderInfo* info = nullptr;
    if (FAILED((*editor)->Open(path.c_str())) ||
        FAILED((*editor)->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&info)))) {
        (*editor)->Release();
        *editor = nullptr;
        return nullptr;
    }
    return info;
}

void close(IWMMetadataEditor* editor, IWMHeaderInfo* info) {
    info->Release();
    editor->Close();
    editor->Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gFolder =
        std::filesystem::temp_directory_path() / ("talmo-asf-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(gFolder);
    std::atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    IWMMetadataEditor* editor = nullptr;
    if (SUCCEEDED(talmo::asf::createEditorOnMemory(data, size, &editor))) {
        IWMHeaderInfo* info = nullptr;
        if (SUCCEEDED(editor->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&info)))) {
            readAll(info);
            close(editor, info);
        } else {
            editor->Close();
            editor->Release();
        }
    }

    const std::filesystem::path file = gFolder / "input.wma";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::u16string path = u"C:";
    for (char16_t c : talmo::toUtf16(file.string()))
        path += c == u'/' ? u'\\' : c;
    IWMHeaderInfo* info = openFile(path, &editor);
    if (!info) return 0;
    readAll(info);
    setText(info, u"Title", u"Fuzzed title");
    setText(info, u"Description", u"");
    setText(info, u"WM/AlbumTitle", u"An album");
    DWORD track = 7;
    info->SetAttribute(0, u"WM/Track", WMT_TYPE_DWORD, reinterpret_cast<const BYTE*>(&track),
                       sizeof track);
    editor->Flush();
    close(editor, info);
    // What was written is read again.
    info = openFile(path, &editor);
    if (info) {
        readAll(info);
        close(editor, info);
    }
    return 0;
}
