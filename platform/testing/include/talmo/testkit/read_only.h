// A folder made read-only for a test the way a user meets it. Permissions do not bind root, as
// CI runs the tests, so there the folder gets a read-only bind mount of itself instead.
#pragma once

#include <sys/types.h>
#include <string>

namespace talmo::testkit {

class ReadOnlyFolder {
  public:
    // Takes the write permission away (a read-only mount when running as root) until the
    // object goes.
    explicit ReadOnlyFolder(std::string folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Whether a new file in the folder is refused now; when not, `why` says what failed.
    bool holds() const { return holds_; }
    const std::string& why() const { return why_; }

  private:
    std::string folder_;
    bool mounted_ = false;
    bool chmodded_ = false;
    mode_t mode_ = 0;
    bool holds_ = false;
    std::string why_;
};

}  // namespace talmo::testkit
