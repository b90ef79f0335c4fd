// What the plug-in's tests share: the plug-in loaded by path with its exports bound by name (as
// the host does it), the one application object, and the trace file read back.
#pragma once

#include <QApplication>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "win/module.h"
#include "zip_test_support.h"

namespace versestest {

inline std::string buildDir() {
    return std::getenv("TALMO_BUILD_DIR");
}

inline std::string shippedPlugin() {
    return buildDir() + "/lib/Plugins/tHubVerses.so";
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The plug-in loaded from a folder, freed at the end.
class Plugin {
  public:
    explicit Plugin(const std::string& nativePath)
        : m_h(LoadLibraryW(talmo::ziptest::windows(nativePath).c_str())) {}
    ~Plugin() {
        if (m_h) FreeLibrary(m_h);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    explicit operator bool() const { return m_h != nullptr; }
    template <typename Fn>
    Fn get(const char* name) const {
        return reinterpret_cast<Fn>(GetProcAddress(m_h, name));
    }

  private:
    HMODULE m_h;
};

inline QApplication& app() {
    static int argc = 1;
    static char name[] = "verses_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

}  // namespace versestest
