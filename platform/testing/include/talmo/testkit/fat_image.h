// A FAT volume for tests, as the player is one: an image made by mkfs.fat and mounted through
// fusefat, which needs no privileges beyond /dev/fuse. As on the player, file numbers change at
// each mount, no birth time is kept and names ignore case. Unmounted and its mount folder
// removed when the object goes.
#pragma once

#include <string>

namespace talmo::testkit {

class FatImage {
  public:
    // Makes a FAT image of `megabytes` as "<mountPoint>.img" (a name nothing stands on) and
    // mounts it at `mountPoint` (made when missing; it must be empty).
    FatImage(std::string mountPoint, int megabytes = 64);
    ~FatImage();
    FatImage(const FatImage&) = delete;
    FatImage& operator=(const FatImage&) = delete;

    // Whether the volume is mounted; when not, `why` says what is missing (for GTEST_SKIP).
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Unmounts and mounts the image again, as a player unplugged and plugged back: false (with
    // `why`) when either step failed.
    bool remount();
    bool unmount();
    bool mount();

  private:
    std::string mountPoint_, image_;
    bool mounted_ = false;
    bool madeImage_ = false, madeFolder_ = false;
    std::string why_;
};

}  // namespace talmo::testkit
