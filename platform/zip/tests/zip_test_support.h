// What the ZIP-layer and skin tests share: commands run through the shell, the python zipfile
// peer and folders of the test's own.
#pragma once

#include <string>

namespace talmo::ziptest {

// Runs a shell command; its standard output (exit status in `status`).
std::string run(const std::string& command, int* status = nullptr);
// A shell word.
std::string quote(const std::string& text);
// Runs zip_peer.py with the arguments (already quoted); fails the test when it fails.
std::string peer(const std::string& arguments);
// A fresh, empty folder of the build tree for this test (native path).
std::string scratch(const std::string& name);
// The Windows form of a native path.
std::u16string windows(const std::string& nativePath);
std::string readText(const std::string& nativePath);
void writeText(const std::string& nativePath, const std::string& text);

}  // namespace talmo::ziptest
