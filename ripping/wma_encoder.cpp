/*
 * Turns PCM chunks from the ripper into a tagged WMA file. Init copies the job's texts and binds
 * the plug-in's functions, Open makes a private temporary file in the cache folder and a
 * compression object writing to it, EncodeChunk feeds that object, and Close finishes, tags and
 * moves the file. The calls must come in that order, since Open uses the bound functions and the
 * later calls use the handle it stores. `open_` tells whether there is an object and a temporary
 * file still to be settled.
 */
#include "wma_encoder.h"

#include <random>

#include "cd_ripper.h"
#include "common/wma_attributes.h"
#include "win/file.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/shell.h"
#include "win/text.h"

namespace talmo::ripping {

namespace {

// Only the three documented failures count; any other value passes as success.
bool failed(std::int32_t status) {
    return status == 1 || status == 2 || status == 3;
}

// A new file "TempAudio-XXXXXX.wma" made exclusively in `folder`; empty when none could be made.
std::u16string createTemporary(const std::u16string& folder) {
    // 26 + 26 + 10 = 62 characters, which is the modulus below; the terminator is never picked.
    static const char16_t letters[] =
        u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    // A name already taken leads to another try, up to 100; any other error, such as a missing
    // folder, ends the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::u16string name = folder + u"\\TempAudio-";
        for (int i = 0; i < 6; ++i)
            name += letters[random() % 62];
        name += u".wma";
        // Only the user may read the audio on its way: the cache folder may be shared.
        HANDLE h = fs::createFileWithMode(name.c_str(), GENERIC_WRITE, 0, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, 0600);
        if (h != INVALID_HANDLE_VALUE) {
            // The empty file keeps the name and its mode reserved; the plug-in opens it again by
            // path.
            CloseHandle(h);
            return name;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return {};
}

}  // namespace

std::u16string ripCacheFolder() {
    char16_t value[1024] = {};
    DWORD size = sizeof value;
    DWORD type = 0;
    // Both string types are accepted, and NOEXPAND hands over variables in the text as they stand.
    // A value that is missing, empty or too long for the buffer leads to the shell's cache folder
    // instead.
    if (RegGetValueW(HKEY_CURRENT_USER,
                     u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                     u"cache", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, value,
                     &size) == ERROR_SUCCESS &&
        value[0]) {
        std::u16string folder = value;
        // Strips trailing backslashes, since callers add their own, but stops at three characters
        // so that a root such as "C:\" stays whole.
        while (folder.size() > 3 && folder.back() == u'\\')
            folder.pop_back();
        return folder;
    }
    char16_t path[MAX_PATH] = {};
    if (SUCCEEDED(
            SHGetFolderPathW(nullptr, CSIDL_INTERNET_CACHE | CSIDL_FLAG_CREATE, nullptr, 0, path)))
        return path;
    return {};
}

CWmaEncoder::~CWmaEncoder() {
    // Must come before FreeLibrary: Close calls through pointers into the module.
    if (open_) Close(1);
    if (module_) FreeLibrary(module_);
}

int CWmaEncoder::Init(const CRipJob& job) {
    title_ = job.title;
    artist_ = job.artist;
    album_ = job.album;
    genre_ = job.genre;
    year_ = job.year;
    comment_ = job.comment;
    tagFileId_ = job.tagFileId;
    track_ = job.trackNumber;
    // The Windows Media runtime is the ASF layer, linked in: step 2 always passes.
    if (!module_) module_ = LoadLibraryW(u"WMAConnect.dll");
    if (!module_) return 1;
    create_ = reinterpret_cast<WmaCreateNewCompressionObject>(
        GetProcAddress(module_, "CreateNewCompressionObject"));
    settings_ = reinterpret_cast<WmaSetSettings>(GetProcAddress(module_, "SetSettings"));
    data_ =
        reinterpret_cast<WmaNewDataBlockArrived>(GetProcAddress(module_, "ANewDataBlockArrived"));
    delete_ = reinterpret_cast<WmaDeleteCompressionObject>(
        GetProcAddress(module_, "DeleteCompressionObject"));
    // These two are not called here, but a plug-in without them is refused.
    const bool others = GetProcAddress(module_, "GetExtensionYouCreate") &&
                        GetProcAddress(module_, "SetIDTagElement");
    return create_ && settings_ && data_ && delete_ && others ? 0 : 1;
}

int CWmaEncoder::Open(const std::u16string& pathWithoutExtension, int sampleRate, int channels) {
    base_ = pathWithoutExtension;
    // Has to precede create_, because the settings apply to the next object made.
    settings_(bitRate_, -1, 44100, drm_ ? -1 : 0);
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(channels);
    format.nSamplesPerSec = static_cast<DWORD>(sampleRate);
    format.nAvgBytesPerSec = static_cast<DWORD>(sampleRate * channels * 2);
    format.nBlockAlign = static_cast<WORD>(channels * 2);
    format.wBitsPerSample = 16;
    const std::u16string folder = ripCacheFolder();
    if (folder.empty()) return 1;
    // The result is ignored: the folder may exist already, and if it cannot be made,
    // createTemporary fails next.
    CreateDirectoryW(folder.c_str(), nullptr);
    temporary_ = createTemporary(folder);
    if (temporary_.empty()) return 1;
    std::int32_t status = 0;
    handle_ = create_(text::toNarrow(temporary_, CP_UTF8).c_str(), &status, &format);
    if (failed(status)) {
        DeleteFileW(temporary_.c_str());
        temporary_.clear();
        return 1;
    }
    open_ = true;
    return 0;
}

int CWmaEncoder::EncodeChunk(const std::int16_t* samples, int count) {
    std::int32_t status = 0;
    // `count` covers the samples of all channels, and the plug-in wants bytes: 1024 samples are
    // 2048 bytes.
    data_(handle_, samples, 2 * count, 0, &status);
    return failed(status) ? 1 : 0;
}

int CWmaEncoder::Close(int stopped) {
    if (!open_) return 1;
    // Cleared first, so a second Close, or the destructor after one, does not touch the deleted
    // object.
    open_ = false;
    std::int32_t status = 0;
    data_(handle_, nullptr, 0, 1, &status);
    // The object is deleted on every path before the file is removed, tagged or moved, so that the
    // plug-in no longer holds it.
    delete_(handle_);
    // A stop, or a final flush that failed: no file remains.
    if (stopped || failed(status)) {
        DeleteFileW(temporary_.c_str());
        // A requested stop counts as success even if the flush failed.
        return stopped ? 0 : 1;
    }
    // A failed tag write is ignored: the audio is whole.
    common::CWmaTagWriter().WriteTags(temporary_, title_, artist_, album_, genre_, year_, track_,
                                      comment_, tagFileId_);
    const std::u16string destination = cleanFileName(base_ + u".wma");
    // Replacing lets a track be ripped again; the copy flag is needed when the cache and the save
    // folder are on different volumes.
    if (!MoveFileExW(temporary_.c_str(), destination.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        DeleteFileW(temporary_.c_str());
        return 1;
    }
    // In its place the file is the user's track like any other: the bits of a new file.
    fs::setFileMode(destination.c_str(), 0666);
    return 0;
}

void registerWmaEncoder() {
    // Each call makes a new encoder, so no two share a temporary file or a handle.
    registerEncoder(kEncoderWma, [] { return std::make_unique<CWmaEncoder>(); });
}

}  // namespace talmo::ripping
