#include "disk_formatter.h"

#include <atomic>

#include "utils.h"
#include "win/volume.h"

namespace {

std::atomic<bool> g_formatFailed{false};

}  // namespace

CDiskFormatter::CDiskFormatter() {
    g_formatFailed = false;
}

CDiskFormatter::~CDiskFormatter() {
    FreeFmifs();
}

BOOL CDiskFormatter::LoadFmifs() {
    // The format layer is linked in: loading it is binding its entry points.
    m_pfnFormatEx = &FormatEx;
    m_pfnEnableVolumeCompression = &EnableVolumeCompression;
    m_hFmifs = reinterpret_cast<const void*>(m_pfnFormatEx);
    return TRUE;
}

void CDiskFormatter::FreeFmifs() {
    m_hFmifs = nullptr;
    m_pfnFormatEx = nullptr;
    m_pfnEnableVolumeCompression = nullptr;
}

BOOL CDiskFormatter::Format(const std::u16string& driveRoot, const char16_t* label, int fileSystem,
                            BOOL quick) {
    // Another file system formats nothing; it is no success either.
    if (fileSystem != 0 && fileSystem != 1) return FALSE;
    if (!m_pfnFormatEx) return FALSE;
    m_pfnFormatEx(driveRoot.c_str(), FMIFS_REMOVABLE, fileSystem == 0 ? u"FAT" : u"FAT32", u"",
                  quick, 0, &CDiskFormatter::FormatCallback);
    if (g_formatFailed) return FALSE;
    // A label that could not be set is reported: the caller asked for it.
    if (label && !SetVolumeLabelW(driveRoot.c_str(), label)) return FALSE;
    return TRUE;
}

BOOLEAN CDiskFormatter::FormatCallback(DWORD command, DWORD /*action*/, PVOID argument) {
    if (command == FMIFS_PROGRESS && argument) {
        TraceDebugOutput(u"%d percent completed.",
                         static_cast<int>(*static_cast<DWORD*>(argument)));
    } else if (command == FMIFS_DONE && argument && *static_cast<BOOLEAN*>(argument) == 0) {
        g_formatFailed = true;
        TraceDebugOutput(u"FormatEx was unable to complete successfully.");
    }
    return TRUE;
}

bool CDiskFormatter::FormatFailed() {
    return g_formatFailed;
}
