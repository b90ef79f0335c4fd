// The tests' helpers: fixtures made by ffmpeg and mutagen (asf_peer.py), a folder of each test's
// own, and the Windows form of the paths handed to the layer (C: is "/").
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talmo/testkit/command.h"
#include "win/utf.h"

namespace talmo::asf::test {

using talmo::testkit::run;
inline std::string quote(const std::string& s) {
    return talmo::testkit::shellQuote(s);
}

inline std::string buildDir() {
    const char* b = std::getenv("TALMO_BUILD_DIR");
    return b && *b ? b : "/tmp";
}

inline std::string peerCommand() {
    const char* s = std::getenv("TALMO_SOURCE_DIR");
    return "/usr/bin/python3 " +
           quote(std::string(s ? s : ".") + "/platform/asf/tests/asf_peer.py");
}

// Runs asf_peer.py with the arguments (already quoted); fails the test when it fails.
inline std::string peer(const std::string& arguments) {
    int status = 0;
    std::string out = run(peerCommand() + " " + arguments, &status);
    EXPECT_EQ(status, 0) << arguments;
    return out;
}

// A WMA fixture shared by the test processes (made once; names carry the parameters).
inline std::string wmaFixture(const std::string& seconds, int channels, int rate,
                              const std::string& bitrate) {
    std::string folder = buildDir() + "/testhome/asf-fixtures";
    ::mkdir((buildDir() + "/testhome").c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    std::string path = folder + "/sine-" + seconds + "s-" + std::to_string(channels) + "ch-" +
                       std::to_string(rate) + "-" + bitrate + ".wma";
    if (::access(path.c_str(), R_OK) != 0)
        peer("make " + quote(path) + " " + seconds + " " + std::to_string(channels) + " " +
             std::to_string(rate) + " " + bitrate);
    return path;
}

// A fresh folder of the running test's own.
inline std::string scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string folder =
        buildDir() + "/testhome/asf-scratch/" + info->test_suite_name() + "." + info->name();
    run("chmod -R u+w " + quote(folder) + " 2>/dev/null; rm -rf " + quote(folder) +
        " && mkdir -p " + quote(folder));
    return folder;
}

inline void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

inline std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::u16string windowsPath(const std::string& native) {
    std::u16string out = u"C:";
    for (char16_t c : toUtf16(native))
        out += c == u'/' ? u'\\' : c;
    return out;
}

// mutagen's attributes: "name" -> list of "TYPE:value" (strings as UTF-8 text, numbers in
// decimal, BOOL 0/1, BINARY in hex), with ":s<stream>" added for stream-specific values.
inline std::map<std::string, std::vector<std::string>> mutagenAttributes(const std::string& path) {
    std::map<std::string, std::vector<std::string>> out;
    std::string text = peer("dump " + quote(path));
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1),
                    t3 = line.find('\t', t2 + 1);
        if (t3 == std::string::npos) continue;
        std::string name = line.substr(0, t1), type = line.substr(t1 + 1, t2 - t1 - 1);
        std::string stream = line.substr(t2 + 1, t3 - t2 - 1), hex = line.substr(t3 + 1);
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        std::string value = type == "BINARY" || type == "GUID" ? hex : bytes;
        if (stream != "0") value += ":s" + stream;
        out[name].push_back(type + ":" + value);
    }
    return out;
}

struct Info {
    double length = 0;
    long bitrate = 0, sampleRate = 0, channels = 0;
};
inline Info mutagenInfo(const std::string& path) {
    Info i;
    std::string text = peer("info " + quote(path));
    std::sscanf(text.c_str(), "%lf %ld %ld %ld", &i.length, &i.bitrate, &i.sampleRate, &i.channels);
    return i;
}

}  // namespace talmo::asf::test
