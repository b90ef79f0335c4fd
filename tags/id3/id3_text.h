// Text helpers shared by the ID3 readers and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "win/base.h"

namespace talmo::tags::detail {

// Cuts a text to the record's limit without splitting a surrogate pair.
std::u16string limitText(std::u16string text, std::size_t limit = 255);

// Single-byte (or double-byte) code-page text up to its first zero byte.
std::u16string decodeCodePage(const std::uint8_t* p, std::size_t n, UINT codePage);

// ID3v2 text of encoding 0 (code page), 1 (UTF-16 with a byte-order mark), 2 (UTF-16BE) or 3
// (UTF-8) up to its terminator or the end of the bytes. `consumed` (when given) receives the
// bytes used including the terminator. UTF-16 with an odd byte count drops the last byte.
std::u16string decodeId3Text(int encoding, const std::uint8_t* p, std::size_t n,
                             std::size_t* consumed = nullptr);

// The C runtime's _wtol: leading white space, a sign, then digits; 0 when there are none.
// Values beyond 32 bits are clamped.
std::int32_t wtol(std::u16string_view text);
// True when `text` starts (after white space and a sign) with a digit.
bool startsWithNumber(std::u16string_view text);

std::u16string trimTrailingSpaces(std::u16string text);

// Text to bytes of the ANSI code page, cut to at most `maxBytes` bytes on a character boundary.
std::string toAnsiLimited(std::u16string_view text, std::size_t maxBytes);

}  // namespace talmo::tags::detail
