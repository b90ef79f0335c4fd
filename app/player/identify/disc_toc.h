// The table of contents of an audio CD as the identification service sends it, and the disc id
// the service knows a disc by: SHA-1 over the first and last track numbers, the lead-out and 99
// track offsets (sectors with the 150 of the lead-in), in the service's Base64 alphabet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cdrip/disc.h"

namespace talmo::identify {

struct DiscToc {
    int first = 0;
    int last = 0;
    std::int32_t leadout = 0;           // sectors, lead-in included
    std::vector<std::int32_t> offsets;  // one per track first..last, lead-in included
};

// The audio session of a disc: data tracks after the last audio track are left out, and the
// lead-out then lies 11400 sectors before the first of them (the gap of a second session).
// False when the disc has no audio track, or its data track leaves no room for that gap.
bool tocFromDisc(const cdrip::Toc& disc, DiscToc& out);

// "first last lead-out offset1 ... offsetN", and its parser, which refuses track numbers outside
// 1-99, a count that does not match them, offsets that do not rise, or a lead-out before them.
std::u16string tocText(const DiscToc& toc);
bool parseTocText(std::u16string_view text, DiscToc& out);

// The same numbers joined by "+", as the service's toc query takes them.
std::string tocQuery(const DiscToc& toc);

std::string discId(const DiscToc& toc);

// SHA-1 of bytes (20 bytes).
std::vector<std::uint8_t> sha1(std::string_view bytes);

}  // namespace talmo::identify
