// Stands in for the desktop's address opener (through TALMO_URL_OPENER): a script that notes each
// address it is given and ends with the status the test chose (0 opened, else failed).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "window_utils.h"

namespace shelltest {

class FakeOpener {
  public:
    explicit FakeOpener(int status = 0) {
        char tmpl[] = "/tmp/talmo-opener-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/opener.sh")
            << "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$1\" >> \"$d/log\"\n"
               "exec sh -c \"exit $(cat \"$d/status\")\"\n";
        chmod((dir_ + "/opener.sh").c_str(), 0755);
        setStatus(status);
        const char* before = getenv("TALMO_URL_OPENER");
        had_ = before != nullptr;
        if (had_) saved_ = before;
        setenv("TALMO_URL_OPENER", (dir_ + "/opener.sh").c_str(), 1);
    }
    ~FakeOpener() {
        settle();
        if (had_)
            setenv("TALMO_URL_OPENER", saved_.c_str(), 1);
        else
            unsetenv("TALMO_URL_OPENER");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    void setStatus(int status) { std::ofstream(dir_ + "/status") << status << "\n"; }
    // Runs the window thread's events until every opener started has ended and its end has been
    // handled (the deadline only ends a hang).
    void settle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (PendingAddressOpeners() > 0 && std::chrono::steady_clock::now() < until)
            pumpAWhile();
    }
    // The addresses given so far, in order: after settle, and once at least `expected` have
    // been given (an opener whose window went is not awaited by settle).
    QStringList addresses(int expected = 0) {
        settle();
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            QStringList out;
            std::ifstream in(dir_ + "/log");
            for (std::string line; std::getline(in, line);)
                out << QString::fromStdString(line);
            if (out.size() >= expected || std::chrono::steady_clock::now() > until) return out;
            pumpAWhile();
        }
    }

  private:
    static void pumpAWhile() {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string dir_, saved_;
    bool had_ = false;
};

}  // namespace shelltest
