/*
 * Turns a Jet query into the SQL text that is run, plus the values to bind to it. The text is cut
 * into tokens, the statement kind is read from the first word, and one walk over the tokens writes
 * the new text: TOP n becomes a LIMIT at the end of its own SELECT, and text literals and many
 * numbers become `?`. Each `?` adds an entry to `slots`, in text order, saying whether its value
 * is one of `literals` or comes from the caller. Results are shared through a cache per thread, so
 * callers get them as const.
 */
#include "engine/sqltext.h"

#include <memory>
#include <unordered_map>

#include "engine/error.h"
#include "win/utf.h"

namespace talmo::ado::engine {

namespace {

// A Str or DStr is quoted text and a Bracket or Backtick a quoted name; only an unquoted Word can
// act as a keyword.
enum class Tok { Space, Word, Number, Str, DStr, Bracket, Backtick, Punct, Param, Comment };

// The `text` of all tokens joined in order gives back the source exactly, blanks and comments
// included. `value` is filled for Str and DStr only, with doubled quotes already reduced to one.
struct Token {
    Tok kind;
    std::u16string text;   // source text
    std::u16string value;  // unquoted value of Str / DStr
};

// Every code unit above 0x7f counts as a letter, so accented names, and characters that take two
// code units, stay in one word.
bool isWordStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c > 0x7f;
}
// Digits and `$` continue a word but cannot start one.
bool isWordChar(char16_t c) {
    return isWordStart(c) || (c >= u'0' && c <= u'9') || c == u'$';
}
bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
bool isSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v';
}

// Does not return, so callers may go on as if the check had passed.
[[noreturn]] void syntax(std::u16string what) {
    fail(DB_E_ERRORSINCOMMAND, u"Syntax error in query. " + what);
}

// Cuts the text into tokens without dropping anything; each branch moves `i` past what it pushes.
// Unclosed text or quoted names end in an error.
std::vector<Token> tokenize(std::u16string_view s) {
    std::vector<Token> out;
    std::size_t i = 0, n = s.size();
    while (i < n) {
        char16_t c = s[i];
        std::size_t start = i;
        if (isSpace(c)) {
            while (i < n && isSpace(s[i]))
                ++i;
            out.push_back({Tok::Space, std::u16string(s.substr(start, i - start)), {}});
        } else if (c == u'-' && i + 1 < n && s[i + 1] == u'-') {
            // The newline is left out of the comment and becomes part of the next Space token, so
            // it survives when the comment is replaced.
            while (i < n && s[i] != u'\n')
                ++i;
            out.push_back({Tok::Comment, std::u16string(s.substr(start, i - start)), {}});
        } else if (c == u'/' && i + 1 < n && s[i + 1] == u'*') {
            std::size_t e = s.find(u"*/", i + 2);
            // A block comment that is never closed runs to the end of the text.
            i = e == std::u16string_view::npos ? n : e + 2;
            out.push_back({Tok::Comment, std::u16string(s.substr(start, i - start)), {}});
        } else if (c == u'\'' || c == u'"') {
            std::u16string value;
            ++i;
            bool closed = false;
            while (i < n) {
                if (s[i] == c) {
                    // A doubled quote stands for one quote inside the text: 'it''s' gives the
                    // value it's, while the token's `text` keeps both quotes.
                    if (i + 1 < n && s[i + 1] == c) {
                        value.push_back(c);
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value.push_back(s[i++]);
            }
            if (!closed) syntax(u"Unterminated text literal.");
            out.push_back({c == u'\'' ? Tok::Str : Tok::DStr,
                           std::u16string(s.substr(start, i - start)), std::move(value)});
        } else if (c == u'[') {
            std::size_t e = s.find(u']', i);
            if (e == std::u16string_view::npos) syntax(u"Unterminated bracketed name.");
            i = e + 1;
            out.push_back({Tok::Bracket, std::u16string(s.substr(start, i - start)), {}});
        } else if (c == u'`') {
            std::size_t e = s.find(u'`', i + 1);
            if (e == std::u16string_view::npos) syntax(u"Unterminated quoted name.");
            i = e + 1;
            out.push_back({Tok::Backtick, std::u16string(s.substr(start, i - start)), {}});
        } else if (isDigit(c) || (c == u'.' && i + 1 < n && isDigit(s[i + 1]))) {
            while (i < n && (isDigit(s[i]) || s[i] == u'.'))
                ++i;
            if (i < n && (s[i] == u'e' || s[i] == u'E')) {
                std::size_t j = i + 1;
                if (j < n && (s[j] == u'+' || s[j] == u'-')) ++j;
                // The exponent is taken only when a digit follows: `1e5` is one number, but in
                // `1e` the `e` is left for the check below, which makes the whole a Word.
                if (j < n && isDigit(s[j])) {
                    i = j;
                    while (i < n && isDigit(s[i]))
                        ++i;
                }
            }
            // A number glued to letters ("1abc") is a name in some dialects; keep it whole.
            if (i < n && isWordChar(s[i])) {
                while (i < n && isWordChar(s[i]))
                    ++i;
                out.push_back({Tok::Word, std::u16string(s.substr(start, i - start)), {}});
            } else {
                out.push_back({Tok::Number, std::u16string(s.substr(start, i - start)), {}});
            }
        } else if (isWordStart(c)) {
            while (i < n && isWordChar(s[i]))
                ++i;
            out.push_back({Tok::Word, std::u16string(s.substr(start, i - start)), {}});
        } else if (c == u'?') {
            ++i;
            out.push_back({Tok::Param, u"?", {}});
        } else {
            // Two-character operators.
            if (i + 1 < n) {
                char16_t d = s[i + 1];
                if ((c == u'<' && (d == u'>' || d == u'=')) || (c == u'>' && d == u'=') ||
                    (c == u'!' && d == u'=') || (c == u'|' && d == u'|') ||
                    (c == u'=' && d == u'=')) {
                    i += 2;
                    out.push_back({Tok::Punct, std::u16string(s.substr(start, 2)), {}});
                    continue;
                }
            }
            ++i;
            out.push_back({Tok::Punct, std::u16string(1, c), {}});
        }
    }
    return out;
}

// Matches unquoted words only, so a column written [Order] or a text 'SELECT' is never taken for a
// keyword.
bool is(const Token& t, std::u16string_view word) {
    return t.kind == Tok::Word && equalNoCase(t.text, word);
}

// A number right after one of these is a compared value and is bound as a parameter. A sign right
// after one belongs to the number.
bool isComparison(const Token& t) {
    if (t.kind != Tok::Punct) return false;
    return t.text == u"=" || t.text == u"<" || t.text == u">" || t.text == u"<=" ||
           t.text == u">=" || t.text == u"<>" || t.text == u"!=" || t.text == u"==";
}

// A parenthesis right after one of these words holds sizes, so in CAST(x AS DECIMAL(10, 2)) the 10
// and the 2 stay in the text.
bool isTypeWord(const Token& t) {
    static const char16_t* const kTypes[] = {u"TEXT",   u"VARCHAR",   u"CHAR",    u"NVARCHAR",
                                             u"NCHAR",  u"DECIMAL",   u"NUMERIC", u"VARBINARY",
                                             u"BINARY", u"CHARACTER", u"FLOAT",   u"DOUBLE"};
    if (t.kind != Tok::Word) return false;
    for (const char16_t* w : kTypes) {
        if (equalNoCase(t.text, w)) return true;
    }
    return false;
}

// Bracketed and backticked names lose their first and last character; a double-quoted one uses the
// value the tokenizer already unescaped.
std::u16string unquoteName(const Token& t) {
    if (t.kind == Tok::Bracket || t.kind == Tok::Backtick)
        return t.text.substr(1, t.text.size() - 2);
    if (t.kind == Tok::DStr) return t.value;
    return t.text;
}

// What holds between one pair of parentheses. The walk keeps a stack of these, so a subquery has
// its own TOP and its own ORDER BY without touching the query around it.
struct Depth {
    bool list = false;       // a list of values: IN (...), VALUES (...)
    bool noNumbers = false;  // ORDER BY / GROUP BY / LIMIT: numbers are positions or counts
    bool typeArgs = false;   // TEXT(40): sizes stay in the text
    std::u16string limit;    // from TOP n, written before this depth closes
};

}  // namespace

// Doubles inner quotes: a"b becomes "a""b". translateJet reads a double-quoted run as text, so a
// name quoted this way must not be passed through it.
std::u16string quoteName(std::u16string_view name) {
    std::u16string r = u"\"";
    for (char16_t c : name) {
        if (c == u'"') r.push_back(u'"');
        r.push_back(c);
    }
    r.push_back(u'"');
    return r;
}

// The reverse of what the tokenizer does to quoted text: it's becomes 'it''s'.
std::u16string quoteLiteral(std::u16string_view text) {
    std::u16string r = u"'";
    for (char16_t c : text) {
        if (c == u'\'') r.push_back(u'\'');
        r.push_back(c);
    }
    r.push_back(u'\'');
    return r;
}

namespace {
SqlText translateJetText(std::u16string_view jet);
}

std::shared_ptr<const SqlText> translatedJet(std::u16string_view jet) {
    // A command runs its text once per row, so the same texts come again and again; the
    // translation depends on the text alone, so each thread keeps its last few hundred, shared
    // with the callers rather than copied to them, and found by the text without copying it.
    if (jet.size() > 4096) return std::make_shared<const SqlText>(translateJetText(jet));
    struct Hash {
        using is_transparent = void;
        // Hashing through a view gives a stored string and a looked-up view the same hash. With
        // the transparent equality, find() then needs no temporary string.
        std::size_t operator()(std::u16string_view s) const noexcept {
            return std::hash<std::u16string_view>{}(s);
        }
    };
    thread_local std::unordered_map<std::u16string, std::shared_ptr<const SqlText>, Hash,
                                    std::equal_to<>>
        cache;
    if (auto it = cache.find(jet); it != cache.end()) return it->second;
    // Throws for bad text, which is not kept.
    auto t = std::make_shared<const SqlText>(translateJetText(jet));
    // The whole table is emptied at 256 entries rather than tracking which are old. Translations
    // still held by callers live on through their shared pointers.
    if (cache.size() >= 256) cache.clear();
    cache.emplace(std::u16string(jet), t);
    return t;
}

// Copies the shared translation; callers that run a text repeatedly avoid the copy with
// translatedJet().
SqlText translateJet(std::u16string_view jet) {
    return *translatedJet(jet);
}

namespace {

// Works in three steps: find the statement kind, write the new text token by token, then look over
// the top-level words to tell whether a SELECT reads a single table.
SqlText translateJetText(std::u16string_view jet) {
    std::vector<Token> toks = tokenize(jet);
    SqlText out;

    // Significant tokens (no blanks or comments), by index into toks.
    std::vector<std::size_t> sig;
    for (std::size_t i = 0; i < toks.size(); ++i) {
        if (toks[i].kind != Tok::Space && toks[i].kind != Tok::Comment) sig.push_back(i);
    }
    // Null past the end, which lets the walk look one or two tokens ahead without checking the
    // size.
    auto sigTok = [&](std::size_t k) -> const Token* {
        return k < sig.size() ? &toks[sig[k]] : nullptr;
    };

    // Statement kind from the first word (leading parentheses allowed for selects).
    std::size_t first = 0;
    while (first < sig.size() && toks[sig[first]].kind == Tok::Punct &&
           toks[sig[first]].text == u"(")
        ++first;
    const Token* head = sigTok(first);
    // In definition statements literals stay in the text, because a value such as that of DEFAULT
    // 5 is part of the definition and not input to one run.
    bool ddl = false;
    if (head && head->kind == Tok::Word) {
        if (is(*head, u"SELECT") || is(*head, u"WITH") || is(*head, u"TABLE") ||
            is(*head, u"VALUES")) {
            out.kind = StatementKind::Select;
        } else if (is(*head, u"INSERT") || is(*head, u"REPLACE")) {
            out.kind = StatementKind::Insert;
        } else if (is(*head, u"UPDATE")) {
            out.kind = StatementKind::Update;
        } else if (is(*head, u"DELETE")) {
            out.kind = StatementKind::Delete;
        } else if (is(*head, u"CREATE")) {
            out.kind = StatementKind::Create;
            ddl = true;
        } else if (is(*head, u"DROP")) {
            out.kind = StatementKind::Drop;
            ddl = true;
        } else if (is(*head, u"ALTER")) {
            out.kind = StatementKind::Alter;
            ddl = true;
        } else if (is(*head, u"PRAGMA")) {
            out.kind = StatementKind::Pragma;
            ddl = true;
        }
    }

    // ALTER TABLE t ALTER COLUMN c type: the engine rebuilds the table.
    if (out.kind == StatementKind::Alter && sig.size() >= 7 && is(*sigTok(1), u"TABLE") &&
        is(*sigTok(3), u"ALTER") && is(*sigTok(4), u"COLUMN")) {
        out.alterColumn = true;
        out.alterTable = unquoteName(*sigTok(2));
        out.alterColumnName = unquoteName(*sigTok(5));
        std::u16string type;
        // Walks all tokens, not just the significant ones, so that blanks inside a type such as
        // `DECIMAL (10, 2) NOT NULL` are kept. It ends at `;` and leaves comments out.
        for (std::size_t i = sig[6]; i < toks.size(); ++i) {
            if (toks[i].kind == Tok::Punct && toks[i].text == u";") break;
            if (toks[i].kind == Tok::Comment) continue;
            type += toks[i].text;
        }
        while (!type.empty() && isSpace(type.back()))
            type.pop_back();
        out.alterType = type;
        // The text is passed on untranslated and without slots; the fields above carry what the
        // rebuild needs.
        out.sql = std::u16string(jet);
        return out;
    }

    // The first entry is the statement itself. It is never popped, even on a stray `)`, so back()
    // and front() are always valid.
    std::vector<Depth> depth(1);
    std::u16string& sql = out.sql;
    sql.reserve(jet.size() + 16);

    // Must be called in the order the values appear in the text, since the position in `slots` is
    // the position of the `?`. A literal that occurs twice gets two entries.
    auto addLiteral = [&](Value v) {
        out.slots.push_back({false, static_cast<int>(out.literals.size())});
        out.literals.push_back(std::move(v));
        sql += u"?";
    };

    // Position (in sql) where the statement's trailing ';' and blanks begin, for the LIMIT.
    std::size_t k = 0;  // index into sig of the current significant token
    // The last two significant tokens, newest in `prev`. They point into `toks`, which must not
    // grow during the walk.
    const Token* prev = nullptr;
    const Token* prev2 = nullptr;
    bool leadingTable = head && is(*head, u"TABLE") && first == 0;
    // True from SELECT until a word other than DISTINCT, DISTINCTROW or ALL, so SELECT DISTINCT
    // TOP 5 is understood while a later column named Top is left alone.
    bool expectTopAfterSelect = false;

    for (std::size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        if (t.kind == Tok::Space || t.kind == Tok::Comment) {
            // A comment becomes one blank so that the tokens on its two sides do not run together.
            // `k` stays put, as it counts significant tokens only.
            sql += t.kind == Tok::Space ? t.text : u" ";
            continue;
        }
        const Token* next = sigTok(k + 1);
        const Token* next2 = sigTok(k + 2);
        // Refers into the vector, so it must not be used after the push or pop done by the
        // parenthesis branches.
        Depth& d = depth.back();

        if (leadingTable && k == 0) {
            // "TABLE Songs" is Jet's short form of "SELECT * FROM Songs".
            sql += u"SELECT * FROM";
            leadingTable = false;
        } else if (t.kind == Tok::Word && (is(t, u"SELECT"))) {
            sql += t.text;
            expectTopAfterSelect = true;
        } else if (t.kind == Tok::Word && is(t, u"DISTINCTROW")) {
            sql += u"DISTINCT";
        } else if (t.kind == Tok::Word && is(t, u"TOP") && expectTopAfterSelect && next &&
                   next->kind == Tok::Number) {
            if (next2 && is(*next2, u"PERCENT")) {
                fail(DB_E_NOTSUPPORTED, u"TOP n PERCENT is not supported.");
            }
            // The count is kept until this SELECT ends, because LIMIT comes after ORDER BY:
            // `SELECT TOP 5 a FROM t ORDER BY a` ends in `ORDER BY a LIMIT 5`.
            d.limit = next->text;
            // Skip the number (and the blank before it) as well.
            ++i;
            while (i < toks.size() && toks[i].kind != Tok::Number)
                ++i;
            ++k;
            expectTopAfterSelect = false;
            // Keep one blank in place of "TOP n".
            prev2 = prev;
            prev = next;
            // Two significant tokens, TOP and its number, were consumed, and the `continue` skips
            // the usual step at the loop's end. `k` must move by two in all or every later
            // look-ahead would be off.
            ++k;
            continue;
        } else if (t.kind == Tok::Str || t.kind == Tok::DStr) {
            if (ddl) {
                sql += quoteLiteral(t.value);
            } else {
                // Double-quoted text is bound as a value just like single-quoted text; names with
                // special characters need brackets or backticks.
                addLiteral(Value::text(t.value));
            }
        } else if (t.kind == Tok::Number) {
            bool param = false;
            // Only numbers in clear value positions are bound; others, as in `SELECT 1` or `a +
            // 1`, stay as written. `a = 5 AND b IN (1, 2)` becomes `a = ? AND b IN (?, ?)` with
            // the literals 5, 1, 2.
            if (!ddl && !d.noNumbers && !d.typeArgs && prev) {
                if (isComparison(*prev)) param = true;
                if (d.list && prev->kind == Tok::Punct &&
                    (prev->text == u"," || prev->text == u"("))
                    param = true;
                if (is(*prev, u"BETWEEN") || is(*prev, u"THEN") || is(*prev, u"ELSE")) param = true;
                if (is(*prev, u"AND") && prev2 && prev2->kind == Tok::Number) param = false;
            }
            // A sign directly before the number, after an operator: "= -5".
            bool signed_ = false;
            // Looking at the token before the sign tells a sign from an operator: in `a = -5` it
            // is `=`, so -5 is bound, but in `a = 7 - 5` it is 7, so the minus and the 5 stay in
            // the text.
            if (!param && !ddl && !d.noNumbers && !d.typeArgs && prev && prev2 &&
                prev->kind == Tok::Punct && (prev->text == u"-" || prev->text == u"+") &&
                (isComparison(*prev2) || (d.list && prev2->kind == Tok::Punct &&
                                          (prev2->text == u"," || prev2->text == u"(")))) {
                // Remove the sign already written.
                std::size_t pos = sql.find_last_of(prev->text[0]);
                if (pos != std::u16string::npos) {
                    sql.erase(pos, 1);
                    signed_ = prev->text == u"-";
                    param = true;
                }
            }
            if (param) {
                Value v;
                std::u16string txt = signed_ ? u"-" + t.text : t.text;
                if (!parseNumber(txt, v)) syntax(u"Bad number " + t.text + u".");
                addLiteral(std::move(v));
            } else {
                sql += t.text;
            }
        } else if (t.kind == Tok::Param) {
            // Caller parameters are numbered apart from literals: `a = 5 AND b = ?` gives two
            // slots, literal 0 and then caller parameter 0.
            out.slots.push_back({true, out.callerParams++});
            sql += u"?";
        } else if (t.kind == Tok::Punct && t.text == u"(") {
            Depth nd;
            if (prev && (is(*prev, u"IN") || is(*prev, u"VALUES"))) nd.list = true;
            if (prev && isTypeWord(*prev)) nd.typeArgs = true;
            depth.push_back(nd);
            sql += t.text;
        } else if (t.kind == Tok::Punct && t.text == u")") {
            if (depth.size() > 1) {
                // The subquery's LIMIT has to be inside its own parentheses: `(SELECT TOP 3 a FROM
                // t)` ends in `LIMIT 3)`.
                if (!depth.back().limit.empty()) sql += u" LIMIT " + depth.back().limit;
                depth.pop_back();
            }
            sql += t.text;
        } else if (t.kind == Tok::Punct && t.text == u";") {
            if (!depth.front().limit.empty() && depth.size() == 1) {
                sql += u" LIMIT " + depth.front().limit;
                // Cleared so that the step after the walk does not write the LIMIT a second time,
                // behind the `;`.
                depth.front().limit.clear();
            }
            sql += t.text;
        } else {
            if (t.kind == Tok::Word &&
                ((is(t, u"BY") && prev && (is(*prev, u"ORDER") || is(*prev, u"GROUP"))) ||
                 is(t, u"LIMIT") || is(t, u"OFFSET"))) {
                // Holds until this depth closes. ORDER BY 2 means the second column, and a bound 2
                // would be a constant to sort by instead.
                d.noNumbers = true;
            }
            if (t.kind == Tok::Word && !is(t, u"DISTINCT") && !is(t, u"ALL")) {
                expectTopAfterSelect = false;
            }
            sql += t.text;
        }
        if (t.kind == Tok::Word && !is(t, u"SELECT") && !is(t, u"DISTINCT") &&
            !is(t, u"DISTINCTROW") && !is(t, u"ALL")) {
            expectTopAfterSelect = false;
        }
        prev2 = prev;
        prev = &t;
        ++k;
    }
    // Rows of one table: one SELECT, no grouping or DISTINCT, one source in its FROM clause.
    if (out.kind == StatementKind::Select && head && is(*head, u"SELECT") && first == 0) {
        bool simple = true;
        bool inFrom = false;
        int level = 0;
        for (std::size_t idx : sig) {
            const Token& t = toks[idx];
            if (t.kind == Tok::Punct && t.text == u"(") {
                ++level;
                continue;
            }
            if (t.kind == Tok::Punct && t.text == u")") {
                --level;
                continue;
            }
            // Whatever is inside parentheses is passed over, so a subquery in the WHERE clause,
            // with its own FROM and commas, does not count against the outer SELECT.
            if (level != 0) continue;
            if (is(t, u"DISTINCT") || is(t, u"DISTINCTROW") || is(t, u"GROUP") || is(t, u"UNION") ||
                is(t, u"INTERSECT") || is(t, u"EXCEPT") || is(t, u"JOIN") || is(t, u"HAVING")) {
                simple = false;
                break;
            }
            if (is(t, u"FROM")) {
                inFrom = true;
            } else if (is(t, u"WHERE") || is(t, u"ORDER") || is(t, u"LIMIT")) {
                // Past the FROM clause commas no longer separate sources, as in ORDER BY a, b.
                inFrom = false;
            } else if (inFrom && t.kind == Tok::Punct && t.text == u",") {
                simple = false;
                break;
            }
        }
        out.singleTable = simple;
    }
    // Still set when no `;` at the outer level has written it.
    if (!depth.front().limit.empty()) {
        // Before the trailing blanks.
        std::size_t end = sql.size();
        while (end > 0 && isSpace(sql[end - 1]))
            --end;
        sql.insert(end, u" LIMIT " + depth.front().limit);
    }
    return out;
}

}  // namespace

}  // namespace talmo::ado::engine
