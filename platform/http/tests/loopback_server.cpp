#include "loopback_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "talmo/testkit/command.h"

namespace talmo::httptest {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

LoopbackServer::LoopbackServer(const std::string& folder) : folder_(folder) {
    using testkit::shellQuote;
    // The folder is made fresh: a second server on it (two tests of one name in two processes)
    // would take away the first one's routes. The lock beside it stays for this server's life.
    const std::string lockPath = folder_ + ".lock";
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(lockPath).parent_path(), ignored);
    lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ < 0)
        throw std::runtime_error("the loopback server's lock " + lockPath +
                                 " could not be opened: " + std::strerror(errno));
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock_);
        throw std::runtime_error("the loopback server's folder " + folder_ +
                                 " is in use by another server (" + std::strerror(error) +
                                 "): each test needs a folder of its own");
    }
    testkit::run("rm -rf " + shellQuote(folder_) + " && mkdir -p " + shellQuote(folder_));
    // No routes yet: every request gets the default answer until setRoutes.
    setRoutes({});
    const std::string script =
        std::string(std::getenv("TALMO_SOURCE_DIR")) + "/platform/http/tests/loopback_server.py";
    pid_ = testkit::run("/usr/bin/python3 " + shellQuote(script) + " " + shellQuote(folder_) +
                        " >/dev/null 2>&1 & echo $!");
    while (!pid_.empty() && (pid_.back() == '\n' || pid_.back() == ' '))
        pid_.pop_back();
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
        const std::string text = slurp(folder_ + "/port");
        if (!text.empty())
            port_ = std::stoi(text);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) {
        stop();
        ::close(lock_);
        throw std::runtime_error("the loopback server did not start");
    }
}

LoopbackServer::~LoopbackServer() {
    stop();
    for (const std::string& line : errors())
        std::fprintf(stderr, "loopback server in %s: %s\n", folder_.c_str(), line.c_str());
    ::close(lock_);
}

std::vector<std::string> LoopbackServer::errors() const {
    return lines(folder_ + "/errors");
}

void LoopbackServer::stop() {
    if (pid_.empty()) return;
    testkit::run("kill " + pid_ + " 2>/dev/null");
    pid_.clear();
}

void LoopbackServer::setRoutes(const std::vector<Route>& routes) {
    std::string json = "[";
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const std::string name = "body" + std::to_string(i);
        std::ofstream(folder_ + "/" + name, std::ios::binary) << routes[i].body;
        if (i) json += ',';
        json += "{\"match\":";
        json += jsonString(routes[i].match) + ",\"body\":" + jsonString(name) +
                ",\"mode\":" + jsonString(routes[i].mode) +
                ",\"status\":" + std::to_string(routes[i].status) +
                ",\"rate\":" + std::to_string(routes[i].rate) +
                ",\"release\":" + jsonString(routes[i].release) +
                ",\"bodymatch\":" + jsonString(routes[i].bodyMatch) + ",\"headers\":{";
        for (std::size_t h = 0; h < routes[i].headers.size(); ++h) {
            if (h) json += ',';
            json += jsonString(routes[i].headers[h].first);
            json += ':';
            json += jsonString(routes[i].headers[h].second);
        }
        json += "}}";
    }
    json += "]";
    std::ofstream out(folder_ + "/routes.json.tmp");
    out << json;
    out.close();
    if (!out || std::rename((folder_ + "/routes.json.tmp").c_str(),
                            (folder_ + "/routes.json").c_str()) != 0)
        throw std::runtime_error("the loopback server's routes could not be written in " + folder_ +
                                 ": " + std::strerror(errno));
}

std::vector<std::string> LoopbackServer::requests() const {
    return lines(folder_ + "/requests");
}
std::vector<std::string> LoopbackServer::agents() const {
    return lines(folder_ + "/agents");
}
std::vector<std::string> LoopbackServer::bodies() const {
    std::vector<std::string> out;
    const std::size_t count = requests().size();
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(slurp(folder_ + "/reqbody" + std::to_string(i)));
    return out;
}
void LoopbackServer::release(const std::string& name) {
    std::ofstream(folder_ + "/" + name) << "1";
}

int LoopbackServer::connections() const {
    const std::string text = slurp(folder_ + "/connections");
    return text.empty() ? 0 : std::stoi(text);
}

}  // namespace talmo::httptest
