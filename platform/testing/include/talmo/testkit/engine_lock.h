// Another process holding the player database engine's lock (through the engine's probe, which
// keeps it until its input ends) until the test releases it: what a listing or a send of another
// program does to this one's.
#pragma once

#include <fstream>
#include <string>

#include "talmo/testkit/command.h"

namespace talmo::testkit {

class EngineLockHolder {
  public:
    // `probe`: the engine's probe program; the lock goes when `releaseFile` appears, at the latest
    // after `boundSeconds`, so that a test killed midway leaves no holder behind for long.
    EngineLockHolder(const std::string& probe, const std::string& releaseFile, int boundSeconds)
        : release_(releaseFile),
          holder_("i=0; while [ ! -e " + shellQuote(release_) + " ] && [ $i -lt " +
                      std::to_string(boundSeconds * 20) + " ]; do sleep 0.05; i=$((i+1)); done | " +
                      shellQuote(probe) + " lock -1 hold",
                  RunningCommand::Pipe::output) {}
    ~EngineLockHolder() {
        release();
        holder_.wait();
    }
    EngineLockHolder(const EngineLockHolder&) = delete;
    EngineLockHolder& operator=(const EngineLockHolder&) = delete;
    // Waits for the holder to say it has the lock.
    bool locked() {
        std::string line;
        return holder_.readLine(line) && line.rfind("locked", 0) == 0;
    }
    void release() { std::ofstream{release_}; }

  private:
    std::string release_;
    RunningCommand holder_;
};

}  // namespace talmo::testkit
