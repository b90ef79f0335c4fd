// Splits one text at a delimiter into numbered tokens, keeping a quoted part whole.
#pragma once

#include <string>
#include <vector>

class CTokenizer {
  public:
    CTokenizer(const std::u16string& text, char delimiter, char quote);
    virtual ~CTokenizer();

    void SetText(const std::u16string& text, char delimiter, char quote);
    // Token `number` counted from 1; 0 is the whole text; past the count, empty. With
    // removeQuotes every quote character is taken out of the result.
    std::u16string GetToken(int number, bool removeQuotes = false) const;
    int GetCount() const { return m_nCount; }
    // The whole text (token 0) without copying it.
    const std::u16string& GetText() const {
        static const std::u16string kEmpty;
        return m_aTokens.empty() ? kEmpty : m_aTokens[0];
    }
    void RemoveAll();

  private:
    int Split();

    std::vector<std::u16string> m_aTokens;  // [0] the whole text, then the tokens
    char m_chDelimiter = 0;
    char m_chQuote = 0;
    int m_nCount = 0;
};
