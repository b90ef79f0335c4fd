#include "common/resource_module.h"

#include <charconv>

#include "win/utf.h"
#include "win/zip.h"

namespace {

// Undoes the escapes of strings.txt; false for a backslash before anything else.
bool unescape(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                return false;
        }
    }
    return true;
}

bool parseStrings(std::string_view text, talmo::resources::Bundle& bundle, std::string& why) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t lineNo = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t tab = line.find('\t');
        UINT id = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + (tab == line.npos ? 0 : tab), id);
        std::string body;
        if (tab == line.npos || tab == 0 || ec != std::errc{} || p != line.data() + tab ||
            id > 0xFFFF || !unescape(line.substr(tab + 1), body)) {
            why = "strings.txt line " + std::to_string(lineNo) + " is not \"id<TAB>text\"";
            return false;
        }
        bundle.strings.emplace_back(id, talmo::toUtf16(body));
    }
    return true;
}

}  // namespace

CResourceModule::~CResourceModule() {
    Free();
}

std::shared_ptr<const talmo::resources::Bundle> CResourceModule::Read(std::u16string_view path,
                                                                      std::string& why) {
    talmo::zip::Error error = talmo::zip::Error::none;
    auto archive = talmo::zip::Archive::open(path, error);
    if (!archive) {
        why = talmo::zip::describe(error);
        return nullptr;
    }
    auto bundle = std::make_shared<talmo::resources::Bundle>();
    bool sawStrings = false;
    const auto& entries = archive->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.isFolder()) continue;
        std::string bytes;
        error = archive->read(i, [&](std::span<const std::uint8_t> part) {
            bytes.append(reinterpret_cast<const char*>(part.data()), part.size());
            return true;
        });
        if (error != talmo::zip::Error::none) {
            why = e.rawName + ": " + talmo::zip::describe(error);
            return nullptr;
        }
        if (e.rawName == "strings.txt") {
            if (!parseStrings(bytes, *bundle, why)) return nullptr;
            sawStrings = true;
            continue;
        }
        std::size_t slash = e.rawName.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == e.rawName.size() ||
            e.rawName.find('/', slash + 1) != std::string::npos) {
            why = e.rawName + ": not a resource name \"<type>/<name>\"";
            return nullptr;
        }
        bundle->raw.push_back({talmo::toUtf16(std::string_view(e.rawName).substr(slash + 1)),
                               talmo::toUtf16(std::string_view(e.rawName).substr(0, slash)),
                               std::move(bytes)});
    }
    if (!sawStrings) {
        why = "no strings.txt";
        return nullptr;
    }
    return bundle;
}

BOOL CResourceModule::Load(std::u16string_view path) {
    std::string why;
    auto bundle = Read(path, why);
    if (!bundle) return FALSE;
    Free();
    bundle_ = std::move(bundle);
    talmo::resources::install(bundle_);
    return TRUE;
}

void CResourceModule::Free() {
    if (!bundle_) return;
    talmo::resources::uninstallIf(bundle_);
    bundle_.reset();
}
