// The MMC drive class's tests: a simulated drive with a chosen profile and medium, its drive
// database in a registry of the test's own, scripted faults and the drive's command record.
#pragma once

#include <cstring>

#include "drive_flags.h"
#include "engine_fixture.h"
#include "mmc_class.h"
#include "win/registry.h"
#include "win/scsi.h"

namespace talmo::burn::test {

using talmo::iso::test::Quote;
using Bytes = std::vector<std::uint8_t>;
namespace sim = talmo::scsi::sim;

// The built-in writer's profile with another identification or other lines.
inline std::string Profile(const std::string& vendor, const std::string& product,
                           const std::string& extra = "") {
    return "vendor " + vendor + "\nproduct " + product +
           "\nrevision 1.00\nmmc 3\nread-flags 3f\nwrite-flags 37\nflags4 f1 77 29 23\n"
           "read-speeds 48 40 32 24 16 8\nwrite-speeds 48 32 24 16 8 4\n"
           "write-types 0 1 2 3\nblock-types 0 1 2 3 8 10 11 12 13\n"
           "profiles 0008 0009 000a\nfeature 002e 7f 00 00 00\n" +
           extra;
}

class Mmc : public EngineTest {
  public:  // the cases of a test table reach the drive through these
    void SetUp() override {
        EngineTest::SetUp();
        setenv("TALMO_REGISTRY", (root_ / "registry.db").c_str(), 1);
        talmo::registry::reopenStore();
        MmcClass::SetBusyLimits(std::chrono::seconds(5), std::chrono::seconds(5));
    }
    void TearDown() override {
        delete drive_;
        drive_ = nullptr;
        if (!disc_.empty()) {
            sim::clearRecords(disc_);
            sim::clearFaults(disc_);
        }
        MmcClass::SetBusyLimits(std::chrono::minutes(10), std::chrono::minutes(2));
        setenv("TALMO_REGISTRY", saved_.c_str(), 1);
        talmo::registry::reopenStore();
        EngineTest::TearDown();
    }
    // profile: a built-in name, or profile text written to a file.
    void Attach(const std::string& profile = "mmc3", const std::string& medium = "--medium cdrw") {
        disc_ = Medium("a.disc", medium);
        std::string drive = profile;
        if (profile.find('\n') != std::string::npos) {
            auto file = root_ / "drive.profile";
            std::ofstream(file) << profile;
            drive = "@" + file.string();
        }
        Drives(disc_ + ":drive=" + drive);
        ASSERT_EQ(COMS_Open(), 0u);
        sim::clearRecords(disc_);
    }
    // Creates the drive object with the log running; gives the log lines of the creation.
    std::vector<std::string> Create(bool withDb = false) {
        StartLog();
        drive_ = withDb ? new MmcClass(0, Record()) : new MmcClass(0, nullptr);
        return StopLog();
    }
    I_CDR4DriveDB* Record() {
        char id[29] = {};
        COMS_Inquiry(0, id);
        auto* db = new Cdr4DriveDBRegistry(id);
        EXPECT_EQ(db->IsInRegistry(), 1);
        return db;
    }
    void Import(const std::string& name, const std::string& args) {
        auto r =
            Sh("/usr/bin/python3 " + Quote(std::string(TALMO_ENGINE_TESTS) + "/drivedb_record.py") +
                   " " + Quote(name) + " " + args,
               true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        std::string text =
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dravel Technology\\KVRT\\DriveDB]\r\n" +
            r.out;
        ASSERT_EQ(talmo::registry::importText(talmo::toUtf16(text)), ERROR_SUCCESS);
    }
    void Fault(int op, int key, int asc, int ascq, std::uint32_t times = 1) {
        sim::Fault f;
        f.kind = sim::Fault::Sense;
        f.operationCode = op;
        f.key = static_cast<std::uint8_t>(key);
        f.asc = static_cast<std::uint8_t>(asc);
        f.ascq = static_cast<std::uint8_t>(ascq);
        f.times = times;
        sim::addFault(disc_, f);
    }
    std::vector<sim::Record> Take() {
        auto r = sim::records(disc_);
        sim::clearRecords(disc_);
        return r;
    }
    // Positions of lines in the log; -1 when missing.
    static int At(const std::vector<std::string>& lines, const std::string& line) {
        auto it = std::find(lines.begin(), lines.end(), line);
        return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
    }
    static std::vector<Bytes> ModeSelect05(const std::vector<sim::Record>& records) {
        std::vector<Bytes> pages;
        for (const auto& r : records)
            if (r.cdb[0] == 0x55 && r.parameters.size() > 8 && (r.parameters[8] & 0x3F) == 5)
                pages.emplace_back(r.parameters.begin() + 8, r.parameters.end());
        return pages;
    }

    std::string disc_;
    MmcClass* drive_ = nullptr;
    std::string saved_ = std::getenv("TALMO_REGISTRY") ? std::getenv("TALMO_REGISTRY") : "";
};

}  // namespace talmo::burn::test
