// Helpers shared by the file-layer tests.
#pragma once

#include <string>
#include <string_view>

namespace fstest {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view rel) const;
    void file(std::string_view rel, std::string_view content = {}) const;
    void dir(std::string_view rel) const;
    std::string read(std::string_view rel) const;

  private:
    std::string root_;
};

// Standard output of a shell command.
std::string run(const std::string& command);

// Drives for this test process only (the machine's own volumes left out), read at once.
void useDrives(const std::string& list);

std::u16string u(std::string_view utf8);
std::string n(std::u16string_view utf16);

}  // namespace fstest
