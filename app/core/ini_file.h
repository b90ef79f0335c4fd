// Small section/key text files (skin.ini, equaliser presets): the whole file as lines, edited in
// place so that lines it does not understand survive a load and a save.
//
// The file is in the ANSI code page. A header is a line "[name]" longer than two characters; an
// entry is "key = value". Names and keys compare exactly; the first match wins.
#pragma once

#include <string>
#include <vector>

#include "win/base.h"

class CIniFile {
  public:
    CIniFile() = default;
    virtual ~CIniFile();

    // Lines end at LF (a CR right before it is dropped); lines of any length; a NUL ends its
    // line's text. FALSE when the file cannot be opened.
    BOOL Load(const std::u16string& path);
    // Every line followed by CR LF. The old file is replaced only by a complete new one: FALSE
    // on any failure, with the old file as it was and no new file left behind.
    BOOL Save(const std::u16string& path) const;
    void RemoveAll() { m_arLines.clear(); }

    int FindSection(const char16_t* name) const;
    int AddSection(const char16_t* name);
    BOOL IsSectionLine(int index) const;
    int FindKey(int startIndex, const std::u16string& key, std::u16string& value) const;

    BOOL GetString(const char16_t* section, const std::u16string& key, std::u16string& text) const;
    BOOL GetInt(const char16_t* section, const std::u16string& key, int& n) const;
    BOOL GetLong(const char16_t* section, const std::u16string& key, LONG& n) const;
    // These add a missing section (with no keys, so the answer is then FALSE).
    BOOL GetRect(const char16_t* section, const std::u16string& key, RECT& rect);
    BOOL GetPoint(const char16_t* section, const std::u16string& key, POINT& point);

    BOOL SetString(const char16_t* section, const std::u16string& key, const std::u16string& text);
    BOOL SetInt(const char16_t* section, const std::u16string& key, int n);

    std::vector<std::u16string> m_arLines;

  private:
    BOOL setLine(const char16_t* section, const std::u16string& key, const std::u16string& line);
};

// A number as the C library reads one: leading blanks, an optional sign, the digits up to the
// first other character (0 when none), clamped to 32 bits.
LONG ParseCNumber(std::u16string_view text, std::size_t* end = nullptr);
