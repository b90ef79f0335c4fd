/*
 * Turns a size in KB or a duration in seconds into display text, choosing the unit by magnitude.
 */
#include "common/time_size_format.h"

#include "common/resources.h"
#include "win/text.h"

using talmo::text::format;

std::u16string FormatSizeKB(DWORD sizeKB) {
    if (sizeKB < 1024) return format(u"%ld KB", sizeKB);
    // The upper limit is 1024 * 1024 KB; 1536 gives 1.50 MB.
    if (sizeKB < 1048576) return format(u"%.2f MB", sizeKB / 1024.0);
    return format(u"%.2f GB", sizeKB / 1048576.0);
}

std::u16string FormatPlayTime(DWORD seconds) {
    // The unit word comes from the string resources: 5400 gives 1.5 followed by string 604.
    if (seconds > 3600) {
        auto word = talmo::resources::loadString(604);
        return format(u"%.1f %s", seconds / 3600.0, word.c_str());
    }
    if (seconds > 60) {
        auto word = talmo::resources::loadString(605);
        return format(u"%.1f %s", seconds / 60.0, word.c_str());
    }
    auto word = talmo::resources::loadString(606);
    return format(u"%d %s", static_cast<int>(seconds), word.c_str());
}
