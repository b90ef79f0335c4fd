// The scripted HTTP server of the tests (loopback_server.py) on 127.0.0.1: replies by route,
// request lines, bodies, user agents and TCP connections recorded in a folder of the test's own.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace talmo::httptest {

struct Route {
    std::string match;  // a substring of the request target
    std::string body;   // the reply's bytes
    // "stall", "reset", "partial", "chunked", "nolength", "hold", "pause", "drip"
    std::string mode = "normal";
    int status = 200;                                               // the reply's HTTP status code
    std::vector<std::pair<std::string, std::string>> headers = {};  // added to the reply
    std::string bodyMatch = {};       // a substring the request's body must hold too
    int rate = 2;                     // bytes a second of a "drip" answer
    std::string release = "release";  // what lets a "hold" answer go on (see release())
};

class LoopbackServer {
  public:
    // Starts the server with its state in `folder` (made fresh); throws when another server
    // holds the folder.
    explicit LoopbackServer(const std::string& folder);
    ~LoopbackServer();
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    void setRoutes(const std::vector<Route>& routes);
    std::vector<std::string> requests() const;
    std::vector<std::string> agents() const;
    // The body of each request so far, in order (empty for a GET).
    std::vector<std::string> bodies() const;
    int connections() const;
    // Lets every "hold" reply of routes with this release name, in flight or to come, send its
    // rest.
    void release(const std::string& name = "release");
    // The requests the server could not answer by its routes, with the cause (its routes file
    // unreadable: the folder removed or shared); each is also told on stderr at the end.
    std::vector<std::string> errors() const;
    void stop();

  private:
    std::string folder_;
    std::string pid_;
    int port_ = 0;
    int lock_ = -1;
};

}  // namespace talmo::httptest
