/*
 * Splits the text once, when it is set, and answers later questions from the stored tokens. Slot 0
 * holds the whole text and the tokens follow it, so the count is the vector's size less one.
 */
#include "tokenizer.h"

#include <string_view>

CTokenizer::CTokenizer(const std::u16string& text, char delimiter, char quote) {
    SetText(text, delimiter, quote);
}

CTokenizer::~CTokenizer() {
    RemoveAll();
}

void CTokenizer::RemoveAll() {
    m_aTokens.clear();
    m_nCount = 0;
}

void CTokenizer::SetText(const std::u16string& text, char delimiter, char quote) {
    RemoveAll();
    m_aTokens.push_back(text);
    m_chDelimiter = delimiter;
    m_chQuote = quote;
    m_nCount = Split();
}

int CTokenizer::Split() {
    // A copy is needed: the views below point into it, while appending tokens may move the
    // vector's own strings.
    const std::u16string whole = m_aTokens[0];
    if (m_chDelimiter == 0) {
        m_aTokens.push_back(whole);
        return 1;
    }
    // Going through unsigned char keeps a character above 127 from being sign-extended to 0xFFxx.
    const char16_t delim = static_cast<unsigned char>(m_chDelimiter);
    const char16_t quote = static_cast<unsigned char>(m_chQuote);
    // "a," leaves nothing for the loop after "a", so its empty last token is added afterwards; an
    // empty text gets its single token the same way.
    const bool trailingEmpty = whole.empty() || whole.back() == delim;
    std::u16string_view rest = whole;
    while (!rest.empty()) {
        std::size_t end = rest.find(delim);
        if (end != std::u16string_view::npos && m_chQuote != 0 && rest.front() == quote) {
            // A delimiter inside the quotes belongs to the token; an unclosed quote runs on.
            std::size_t close = rest.find(quote, 1);
            // In "x,y",z the quote closes at index 4, so the search from 5 skips the comma at 2.
            end = close == std::u16string_view::npos ? close : rest.find(delim, close + 1);
        }
        if (end == std::u16string_view::npos) {
            m_aTokens.emplace_back(rest);
            break;
        }
        m_aTokens.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (trailingEmpty) m_aTokens.emplace_back();
    return static_cast<int>(m_aTokens.size()) - 1;
}

std::u16string CTokenizer::GetToken(int number, bool removeQuotes) const {
    if (number < 0 || static_cast<std::size_t>(number) >= m_aTokens.size()) return {};
    std::u16string t = m_aTokens[static_cast<std::size_t>(number)];
    if (removeQuotes && m_chQuote != 0)
        std::erase(t, static_cast<char16_t>(static_cast<unsigned char>(m_chQuote)));
    return t;
}
