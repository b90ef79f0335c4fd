#include "fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "win/drives.h"
#include "win/utf.h"

namespace fstest {

TempTree::TempTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/talmo-fs-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
}

TempTree::~TempTree() {
    std::error_code ec;
    // Read-only folders would stop the removal for an ordinary user.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    chmod(root_.c_str(), 0700);
    std::filesystem::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view rel) const {
    return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

void TempTree::file(std::string_view rel, std::string_view content) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream out(path(rel), std::ios::binary);
    out << content;
}

void TempTree::dir(std::string_view rel) const {
    std::filesystem::create_directories(path(rel));
}

std::string TempTree::read(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    std::size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, got);
    pclose(p);
    return out;
}

void useDrives(const std::string& list) {
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    setenv("TALMO_DRIVES", list.c_str(), 1);
    talmo::fs::refreshDrives();
}

std::u16string u(std::string_view utf8) {
    return talmo::toUtf16(utf8);
}
std::string n(std::u16string_view utf16) {
    return talmo::toUtf8(utf16);
}

}  // namespace fstest
