// Test fixtures: MP3 files made on demand by make_fixtures.py (ffmpeg, mutagen, raw bytes) into a
// folder of the build tree shared by the test processes, and helpers to run the peers that judge
// our results (mutagen, ffprobe).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "talmo/testkit/command.h"

namespace talmo::tags::test {

// Native path of the fixture `name` (made when missing).
std::string fixture(const std::string& name);
// Windows-form path of the same file ("C:\...").
std::u16string fixturePath(const std::string& name);

// A fresh folder of the test's own (native path), emptied first.
std::string scratchFolder(const std::string& name);
std::u16string windowsPath(const std::string& nativePath);

std::vector<std::uint8_t> readFile(const std::string& nativePath);
void writeFile(const std::string& nativePath, const std::vector<std::uint8_t>& bytes);
void copyFile(const std::string& from, const std::string& to);

using talmo::testkit::run;
using talmo::testkit::shellQuote;

// Runs a Python peer of the source tree (`script` relative to it) with the arguments (already
// quoted); its output. The test fails when the peer does.
std::string runPeer(const std::string& script, const std::string& arguments);

// The file `name` of the build tree's shared folder `folder` (testhome/<folder>), made by
// `make(path)` when it is not there yet.
std::string sharedFile(const std::string& folder, const std::string& name,
                       const std::function<void(const std::string&)>& make);

// mutagen's view of a file's ID3 tags: frame key -> text ("TIT2" -> "Title", "COMM::eng" ->
// ..., "APIC:cover" -> "<n bytes>"), plus "version" -> "2.3.0" and "v1.title" etc. when an
// ID3v1 tag is present.
std::map<std::string, std::string> mutagenTags(const std::string& nativePath);

// ffprobe's stream bit rate (bits per second) and duration (seconds) of a file.
struct Probe {
    long long bitRate = 0;
    double duration = 0;
    long long sampleRate = 0;
    int channels = 0;
};
Probe ffprobe(const std::string& nativePath);

}  // namespace talmo::tags::test
