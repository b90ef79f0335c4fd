// The registrar: registration scripts parsed whole, then run against the registry.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime_internal.h"
#include "win/comserver.h"
#include "win/registrar.h"
#include "win/registry.h"
#include "win/utf.h"

namespace talmo::com {
namespace {

enum class KeyFlag { None, NoRemove, ForceRemove, Delete };

struct Value {
    std::u16string name;  // empty: the default value
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
};

struct Key {
    std::u16string name;
    KeyFlag flag = KeyFlag::None;
    bool hasDefault = false;
    Value defaultValue;
    std::vector<Value> values;
    std::vector<Key> children;
};

struct Root {
    HKEY hive;
    std::vector<Key> keys;
};

struct ParseError {
    std::u16string text;
};

struct Token {
    std::u16string text;
    bool quoted = false;
    int line = 0;
};

std::u16string lineText(int line) {
    return toUtf16("line " + std::to_string(line) + ": ");
}

// Replaces %NAME% (case-insensitive names) and %% before anything is parsed.
std::u16string preprocess(std::u16string_view script,
                          const std::vector<std::pair<std::u16string, std::u16string>>& repl) {
    std::u16string out;
    out.reserve(script.size());
    int line = 1;
    for (std::size_t i = 0; i < script.size(); ++i) {
        char16_t c = script[i];
        if (c == u'\n') ++line;
        if (c != u'%') {
            out += c;
            continue;
        }
        std::size_t end = script.find(u'%', i + 1);
        if (end == std::u16string_view::npos)
            throw ParseError{lineText(line) + u"'%' without its closing '%'"};
        std::u16string_view name = script.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out += u'%';
        } else {
            const std::u16string* value = nullptr;
            for (const auto& [n, v] : repl)
                if (equalNoCase(n, name)) value = &v;
            if (!value)
                throw ParseError{lineText(line) + u"unknown replacement %" + std::u16string(name) +
                                 u"%"};
            out += *value;
        }
        i = end;
    }
    return out;
}

std::vector<Token> tokenize(std::u16string_view s) {
    std::vector<Token> tokens;
    int line = 1;
    std::size_t i = 0;
    auto space = [](char16_t c) {
        return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xFEFF;
    };
    while (i < s.size()) {
        char16_t c = s[i];
        if (space(c)) {
            if (c == u'\n') ++line;
            ++i;
            continue;
        }
        Token t;
        t.line = line;
        if (c == u'\'') {
            t.quoted = true;
            ++i;
            for (;;) {
                if (i >= s.size())
                    throw ParseError{lineText(t.line) + u"text without its closing quote"};
                if (s[i] == u'\'') {
                    if (i + 1 < s.size() && s[i + 1] == u'\'') {
                        t.text += u'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                if (s[i] == u'\n') ++line;
                t.text += s[i++];
            }
        } else {
            while (i < s.size() && !space(s[i]) && s[i] != u'\'')
                t.text += s[i++];
        }
        tokens.push_back(std::move(t));
    }
    return tokens;
}

class Parser {
  public:
    explicit Parser(std::vector<Token> t) : t_(std::move(t)) {}

    std::vector<Root> script() {
        std::vector<Root> roots;
        while (p_ < t_.size()) {
            const Token& name = next("a root key");
            Root r{hive(name), {}};
            expect(u"{");
            while (!peekIs(u"}")) {
                if (atEnd()) fail(u"'}' expected at the end of the root key");
                if (isWord(peek(), u"val")) fail(u"a value cannot stand directly under a root key");
                r.keys.push_back(key());
            }
            expect(u"}");
            roots.push_back(std::move(r));
        }
        return roots;
    }

  private:
    Key key() {
        Key k;
        const Token* first = &next("a key name");
        if (!first->quoted && !atEnd() && !peekIs(u"=") && !peekIs(u"{") && !peekIs(u"}")) {
            if (isWord(*first, u"NoRemove"))
                k.flag = KeyFlag::NoRemove;
            else if (isWord(*first, u"ForceRemove"))
                k.flag = KeyFlag::ForceRemove;
            else if (isWord(*first, u"Delete"))
                k.flag = KeyFlag::Delete;
            if (k.flag != KeyFlag::None) first = &next("a key name");
        }
        if (!first->quoted && (first->text == u"{" || first->text == u"}" || first->text == u"="))
            fail(u"a key name expected, found '" + first->text + u"'", first->line);
        k.name = first->text;
        if (k.name.empty()) fail(u"empty key name", first->line);
        if (peekIs(u"=")) {
            ++p_;
            k.hasDefault = true;
            k.defaultValue = value(u"");
        }
        if (peekIs(u"{")) {
            ++p_;
            while (!peekIs(u"}")) {
                if (atEnd()) fail(u"'}' expected at the end of key " + k.name);
                if (isWord(peek(), u"val")) {
                    ++p_;
                    const Token& n = next("a value name");
                    expect(u"=");
                    k.values.push_back(value(n.text));
                } else {
                    k.children.push_back(key());
                }
            }
            ++p_;
        }
        return k;
    }

    Value value(const std::u16string& name) {
        Value v;
        v.name = name;
        const Token& type = next("a value type (s, e, d, b or m)");
        const Token& data = next("a value");
        std::u16string t = foldAscii(type.text);
        if (type.quoted || t.size() != 1)
            fail(u"unknown value type '" + type.text + u"'", type.line);
        auto text = [&](const std::u16string& s) {
            const BYTE* b = reinterpret_cast<const BYTE*>(s.c_str());
            v.data.assign(b, b + (s.size() + 1) * sizeof(char16_t));
        };
        switch (t[0]) {
            case u's':
                v.type = REG_SZ;
                text(data.text);
                break;
            case u'e':
                v.type = REG_EXPAND_SZ;
                text(data.text);
                break;
            case u'd': {
                v.type = REG_DWORD;
                DWORD n = number(data);
                const BYTE* b = reinterpret_cast<const BYTE*>(&n);
                v.data.assign(b, b + 4);
                break;
            }
            case u'b': {
                v.type = REG_BINARY;
                const std::u16string& h = data.text;
                if (h.size() % 2) fail(u"binary value with an odd number of digits", data.line);
                for (std::size_t i = 0; i < h.size(); i += 2) {
                    int hi = hexDigit(h[i]), lo = hexDigit(h[i + 1]);
                    if (hi < 0 || lo < 0)
                        fail(u"binary value with a non-hexadecimal digit", data.line);
                    v.data.push_back(static_cast<BYTE>(hi * 16 + lo));
                }
                break;
            }
            case u'm': {
                v.type = REG_MULTI_SZ;
                std::u16string all;
                const std::u16string& s = data.text;
                std::size_t from = 0;
                for (;;) {
                    std::size_t sep = s.find(u"\\0", from);
                    std::u16string part = s.substr(
                        from, sep == std::u16string::npos ? std::u16string::npos : sep - from);
                    if (!part.empty()) {
                        all += part;
                        all += u'\0';
                    }
                    if (sep == std::u16string::npos) break;
                    from = sep + 2;
                }
                all += u'\0';
                const BYTE* b = reinterpret_cast<const BYTE*>(all.data());
                v.data.assign(b, b + all.size() * sizeof(char16_t));
                break;
            }
            default:
                fail(u"unknown value type '" + type.text + u"'", type.line);
        }
        return v;
    }

    DWORD number(const Token& t) {
        const std::u16string& s = t.text;
        std::size_t i = 0;
        bool neg = false;
        if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) neg = s[i++] == u'-';
        unsigned long long v = 0;
        int base = 10;
        if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
            base = 16;
            i += 2;
        }
        if (i >= s.size()) fail(u"not a number: '" + s + u"'", t.line);
        for (; i < s.size(); ++i) {
            int d = hexDigit(s[i]);
            if (d < 0 || d >= base) fail(u"not a number: '" + s + u"'", t.line);
            v = v * base + static_cast<unsigned>(d);
            if (v > 0xFFFFFFFFull) fail(u"number out of range: '" + s + u"'", t.line);
        }
        return neg ? static_cast<DWORD>(-static_cast<long long>(v)) : static_cast<DWORD>(v);
    }

    static int hexDigit(char16_t c) {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    }

    HKEY hive(const Token& t) {
        static const struct {
            const char16_t* name;
            HKEY hive;
        } kRoots[] = {
            {u"HKCR", HKEY_CLASSES_ROOT},   {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
            {u"HKCU", HKEY_CURRENT_USER},   {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
            {u"HKLM", HKEY_LOCAL_MACHINE},  {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
            {u"HKU", HKEY_USERS},           {u"HKEY_USERS", HKEY_USERS},
            {u"HKCC", HKEY_CURRENT_CONFIG}, {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        };
        if (!t.quoted)
            for (const auto& r : kRoots)
                if (equalNoCase(t.text, r.name)) return r.hive;
        fail(u"unknown root key '" + t.text + u"'", t.line);
    }

    static bool isWord(const Token& t, const char16_t* w) {
        return !t.quoted && equalNoCase(t.text, w);
    }
    bool atEnd() const { return p_ >= t_.size(); }
    const Token& peek() const { return t_[p_]; }
    bool peekIs(const char16_t* s) const { return !atEnd() && !t_[p_].quoted && t_[p_].text == s; }
    const Token& next(const char* what) {
        if (atEnd()) fail(toUtf16(std::string(what) + " expected at the end of the script"));
        return t_[p_++];
    }
    void expect(const char16_t* s) {
        if (!peekIs(s)) {
            if (atEnd()) fail(u"'" + std::u16string(s) + u"' expected at the end of the script");
            fail(u"'" + std::u16string(s) + u"' expected, found '" + peek().text + u"'",
                 peek().line);
        }
        ++p_;
    }
    [[noreturn]] void fail(const std::u16string& why, int line = 0) {
        if (line == 0) line = t_.empty() ? 1 : t_[std::min(p_, t_.size() - 1)].line;
        throw ParseError{lineText(line) + why};
    }

    std::vector<Token> t_;
    std::size_t p_ = 0;
};

HRESULT fromStatus(LSTATUS st) {
    return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<std::uint32_t>(st));
}

HRESULT setValue(HKEY key, const Value& v) {
    return fromStatus(RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(),
                                     static_cast<DWORD>(v.data.size())));
}

HRESULT registerKey(HKEY parent, const Key& k) {
    if (k.flag == KeyFlag::Delete || k.flag == KeyFlag::ForceRemove) {
        LSTATUS st = RegDeleteTreeW(parent, k.name.c_str());
        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return fromStatus(st);
        if (k.flag == KeyFlag::Delete) return S_OK;
    }
    HKEY key = nullptr;
    HRESULT hr = fromStatus(RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                            nullptr, &key, nullptr));
    if (FAILED(hr)) return hr;
    if (k.hasDefault) hr = setValue(key, k.defaultValue);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < k.values.size(); ++i)
        hr = setValue(key, k.values[i]);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < k.children.size(); ++i)
        hr = registerKey(key, k.children[i]);
    RegCloseKey(key);
    return hr;
}

HRESULT unregisterKey(HKEY parent, const Key& k) {
    if (k.flag == KeyFlag::Delete) return S_OK;
    if (k.flag == KeyFlag::ForceRemove) {
        LSTATUS st = RegDeleteTreeW(parent, k.name.c_str());
        return st == ERROR_FILE_NOT_FOUND ? S_OK : fromStatus(st);
    }
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (st == ERROR_FILE_NOT_FOUND) return S_OK;
    if (st != ERROR_SUCCESS) return fromStatus(st);
    HRESULT hr = S_OK;
    for (const Value& v : k.values) {
        st = RegDeleteValueW(key, v.name.c_str());
        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && SUCCEEDED(hr)) hr = fromStatus(st);
    }
    for (const Key& c : k.children) {
        HRESULT h = unregisterKey(key, c);
        if (FAILED(h) && SUCCEEDED(hr)) hr = h;
    }
    DWORD subkeys = 0;
    bool queried = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (k.flag == KeyFlag::NoRemove || !queried || subkeys > 0) return hr;
    st = RegDeleteKeyW(parent, k.name.c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && SUCCEEDED(hr)) hr = fromStatus(st);
    return hr;
}

}  // namespace

struct RegistryScript::State {
    std::vector<std::pair<std::u16string, std::u16string>> replacements;
    std::u16string lastError;

    HRESULT parse(std::u16string_view script, std::vector<Root>* out) {
        try {
            *out = Parser(tokenize(preprocess(script, replacements))).script();
            return S_OK;
        } catch (const ParseError& e) {
            lastError = e.text;
            setErrorInfo(DISP_E_EXCEPTION, u"Registration script: " + e.text, IID_IRegistrar,
                         u"Registrar");
            return DISP_E_EXCEPTION;
        }
    }

    HRESULT run(std::u16string_view script, bool registering) {
        lastError.clear();
        std::vector<Root> roots;
        HRESULT hr = parse(script, &roots);
        if (FAILED(hr)) return hr;
        HRESULT result = S_OK;
        if (registering) {
            for (const Root& r : roots)
                for (const Key& k : r.keys) {
                    hr = registerKey(r.hive, k);
                    if (FAILED(hr)) {
                        lastError = u"cannot write key " + k.name;
                        return hr;
                    }
                }
        } else {
            for (auto r = roots.rbegin(); r != roots.rend(); ++r)
                for (auto k = r->keys.rbegin(); k != r->keys.rend(); ++k) {
                    hr = unregisterKey(r->hive, *k);
                    if (FAILED(hr) && SUCCEEDED(result)) {
                        result = hr;
                        lastError = u"cannot remove key " + k->name;
                    }
                }
        }
        return result;
    }

    HRESULT readFile(std::u16string_view path, std::u16string* text) {
        std::string native = nativePath(path);
        std::ifstream in(native, std::ios::binary);
        if (native.empty() || !in) {
            lastError = u"cannot read the script file " + std::u16string(path);
            HRESULT hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
            setErrorInfo(hr, lastError, IID_IRegistrar, u"Registrar");
            return hr;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
            static_cast<unsigned char>(bytes[1]) == 0xFE) {
            text->resize((bytes.size() - 2) / 2);
            for (std::size_t i = 0; i < text->size(); ++i)
                (*text)[i] =
                    static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                          (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
        } else {
            if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
            *text = toUtf16(bytes);
        }
        return S_OK;
    }
};

RegistryScript::RegistryScript() : state_(std::make_unique<State>()) {}
RegistryScript::~RegistryScript() = default;

void RegistryScript::addReplacement(std::u16string_view name, std::u16string_view value) {
    for (auto& [n, v] : state_->replacements)
        if (equalNoCase(n, name)) {
            v = value;
            return;
        }
    state_->replacements.emplace_back(name, value);
}

void RegistryScript::clearReplacements() {
    state_->replacements.clear();
}

HRESULT RegistryScript::registerText(std::u16string_view script) {
    return state_->run(script, true);
}

HRESULT RegistryScript::unregisterText(std::u16string_view script) {
    return state_->run(script, false);
}

HRESULT RegistryScript::registerFile(std::u16string_view path) {
    std::u16string text;
    HRESULT hr = state_->readFile(path, &text);
    return FAILED(hr) ? hr : state_->run(text, true);
}

HRESULT RegistryScript::unregisterFile(std::u16string_view path) {
    std::u16string text;
    HRESULT hr = state_->readFile(path, &text);
    return FAILED(hr) ? hr : state_->run(text, false);
}

HRESULT RegistryScript::check(std::u16string_view script) {
    state_->lastError.clear();
    std::vector<Root> roots;
    return state_->parse(script, &roots);
}

const std::u16string& RegistryScript::lastError() const {
    return state_->lastError;
}

// ---- The registrar object -----------------------------------------------------------------------

namespace {

class RegistrarObject : public ObjectRoot<RegistrarObject>,
                        public CoClass<RegistrarObject, CLSID_Registrar>,
                        public IRegistrar {
  public:
    using Interfaces = talmo::com::Interfaces<IRegistrar>;

    HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) override {
        if (!key || !item) return E_INVALIDARG;
        auto l = lockObject();
        script_.addReplacement(inText(key), inText(item));
        return S_OK;
    }
    HRESULT ClearReplacements() override {
        auto l = lockObject();
        script_.clearReplacements();
        return S_OK;
    }
    HRESULT ResourceRegisterSz(LPCOLESTR, LPCOLESTR, LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT ResourceUnregisterSz(LPCOLESTR, LPCOLESTR, LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT FileRegister(LPCOLESTR fileName) override {
        if (!fileName) return E_INVALIDARG;
        auto l = lockObject();
        return script_.registerFile(inText(fileName));
    }
    HRESULT FileUnregister(LPCOLESTR fileName) override {
        if (!fileName) return E_INVALIDARG;
        auto l = lockObject();
        return script_.unregisterFile(inText(fileName));
    }
    HRESULT StringRegister(LPCOLESTR data) override {
        if (!data) return E_INVALIDARG;
        auto l = lockObject();
        return script_.registerText(inText(data));
    }
    HRESULT StringUnregister(LPCOLESTR data) override {
        if (!data) return E_INVALIDARG;
        auto l = lockObject();
        return script_.unregisterText(inText(data));
    }
    HRESULT ResourceRegister(LPCOLESTR, UINT, LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT ResourceUnregister(LPCOLESTR, UINT, LPCOLESTR) override { return E_NOTIMPL; }

  private:
    RegistryScript script_;
};

}  // namespace

namespace detail {
HRESULT registrarClassObject(REFIID riid, void** ppv) {
    return ClassFactory<RegistrarObject>::create(riid, ppv);
}
}  // namespace detail

}  // namespace talmo::com
