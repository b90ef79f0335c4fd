// A small XML reader and writer that works on the document text itself: parsing records where
// each element starts and ends, a cursor moves over those records, and edits splice text into
// the document and shift the recorded positions. It checks only that tags nest and close;
// comments, processing instructions, CDATA sections and document type declarations are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

struct ELEMENT_POS {
    std::int32_t nStartL = 0;  // "<" of the start tag
    std::int32_t nStartR = 0;  // ">" of the start tag
    std::int32_t nEndL = 0;    // "<" of the end tag ("/" of "/>"); the scan position while parsing
    std::int32_t nEndR = 0;    // ">" of the end tag
    std::int32_t nReserved = 0;
    std::int32_t iElemParent = 0;
    std::int32_t iElemChild = 0;
    std::int32_t iElemNext = 0;
};

class CXmlDocument {
  public:
    CXmlDocument() = default;
    virtual ~CXmlDocument() = default;

    // Replaces the document; null starts an empty one for writing. FALSE (reason in m_strError)
    // for malformed text, which leaves no root but keeps the text.
    BOOL Parse(const char16_t* text);
    BOOL Parse(const std::u16string& text) { return Parse(text.c_str()); }
    // The same, taking the text over instead of copying it.
    BOOL Parse(std::u16string&& text);
    // Room for a document about to be written: that many characters and elements.
    void Reserve(std::size_t characters, std::size_t elements);
    BOOL IsWellFormed() const;
    BOOL FindElement(const char16_t* name = nullptr);
    BOOL FindChildElement(const char16_t* name = nullptr);
    BOOL IntoElement();
    BOOL OutOfElement();
    std::u16string GetChildData() const;
    BOOL AddElement(const char16_t* name, const char16_t* text = nullptr);
    BOOL SetAttribute(const char16_t* name, const char16_t* value);
    const std::u16string& GetDoc() const { return m_strDoc; }
    const std::u16string& GetError() const { return m_strError; }

  private:
    BOOL parseDocument();
    struct Token {
        std::size_t start = 0, end = 0;  // the token's text (quotes excluded)
        std::size_t next = 0;            // where the next token starts
        bool found = false, quoted = false;
    };
    Token token(std::size_t from) const;
    int newRecord(int parent);
    // One element under a parent, from the parent's scan position: its record (open: its content
    // follows), 0 at the parent's end tag, -1 on error.
    int parseOne(int parent, bool& open);
    bool parseEndTag(int record);
    bool skipNode(std::size_t lt, std::size_t& after) const;
    std::u16string nameOf(int record) const;
    std::u16string_view nameView(int record) const;
    bool nameMatches(int record, const char16_t* name) const;
    // Inserts text at `at`, replacing `replaced` characters, and shifts what follows: the
    // subtrees from `firstFollowing` on (and their next siblings), then `container` and each
    // ancestor with their following siblings.
    void splice(std::size_t at, std::size_t replaced, std::u16string_view text, int container,
                int firstFollowing);
    void shiftSubtrees(int first, std::int32_t delta);
    // The positions of a new element whose text `body` starts at `start`.
    void placeRecord(int r, std::size_t start, std::size_t nameLength, std::size_t bodyLength,
                     bool hasText);
    void resetCursor();

    std::u16string m_strDoc;
    std::u16string m_strError;
    std::vector<ELEMENT_POS> m_aPos;
    int m_iPosParent = 0;
    int m_iPos = 0;
    int m_iPosChild = 0;
    int m_iPosFree = 1;
    int m_nNodeType = 0;
    std::u16string m_scratch;  // the text of the element being added
};
