// burntool burn IMG.iso: one image onto the disc in the drive, by the medium's kind.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "drive_flags.h"
#include "mmc_class.h"
#include "tool_session.h"

namespace burntool {

namespace {

using namespace talmo::burn;

struct BurnOptions {
    std::string image;
    int speed = 0;
    bool test = false, burnproof = false, verify = false;
};

int Fail(Session& s, const char* step) {
    std::fprintf(stderr, "burntool: %s failed: %s\n", step,
                 s.error("no drive error recorded").c_str());
    return 1;
}

// Every sector of the image read back from `start` through the engine's tables and compared.
bool Verify(Session& s, std::ifstream& image, std::uint64_t sectors, std::uint32_t start) {
    constexpr std::uint32_t kPer = 32;
    std::vector<char> want(kPer * 2048), got(kPer * 2048);
    image.clear();
    image.seekg(0);
    for (std::uint64_t done = 0; done < sectors;) {
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPer, sectors - done));
        image.read(want.data(), n * 2048);
        int r = s.base_->ReadCd(s.drive_, start + static_cast<std::uint32_t>(done), n, got.data(),
                                2, 2048);
        if (r != 0) {
            std::fprintf(stderr, "burntool: verify: read of sector %llu failed\n",
                         static_cast<unsigned long long>(done));
            return false;
        }
        if (std::memcmp(want.data(), got.data(), n * 2048) != 0) {
            std::fprintf(stderr, "burntool: verify: sectors from %llu differ from the image\n",
                         static_cast<unsigned long long>(done));
            return false;
        }
        done += n;
    }
    return true;
}

// One Mode 1 track written track-at-once, then the session closed for good.
int BurnCdTrackAtOnce(Session& s, const BurnOptions& o, std::ifstream& image,
                      std::uint64_t sectors) {
    const Qsi4BaseTable* t = s.base_;
    std::uint8_t info[36];
    if (t->ReadTrackInfo(s.drive_, 0xFF, info) != 0) return Fail(s, "reading the next track");
    std::uint32_t start, free;
    std::memcpy(&start, info + 12, 4);
    std::memcpy(&free, info + 16, 4);
    if (!(info[6] & 0x40)) {
        std::fprintf(stderr, "burntool: the disc has no blank track to write\n");
        return 1;
    }
    if (sectors > free) {
        std::fprintf(stderr, "burntool: the image needs %llu sectors, the disc has %u free\n",
                     static_cast<unsigned long long>(sectors), free);
        return 1;
    }
    std::uint32_t options = (o.test ? CDR_TESTWRITE : 0) | (o.burnproof ? CDR_BURNPROOF : 0);
    if (t->StartTAO(s.drive_, 0xFF, 2, options, nullptr, nullptr) != 0)
        return Fail(s, "starting the track");
    constexpr std::uint32_t kPer = 32;
    std::vector<char> chunk(kPer * 2048);
    bool fed = true;
    for (std::uint64_t done = 0; done < sectors && fed;) {
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPer, sectors - done));
        image.read(chunk.data(), n * 2048);
        fed = image.good() && t->WriteTAO(s.drive_, 2048, n, chunk.data()) == 0;
        done += n;
    }
    t->FinishTAO(s.drive_);
    if (!fed || t->GetError(s.drive_, nullptr)) return Fail(s, "writing the track");
    if (o.test) {
        std::printf("test write of %llu sectors done: nothing was stored\n",
                    static_cast<unsigned long long>(sectors));
        return 0;
    }
    if (!t->CloseSession(s.drive_, 0, 1)) return Fail(s, "closing the session");
    if (o.verify && !Verify(s, image, sectors, start)) return 1;
    std::printf("burnt %llu sectors track-at-once from %u%s\n",
                static_cast<unsigned long long>(sectors), start, o.verify ? ", verified" : "");
    return 0;
}

}  // namespace

int Burn(const std::vector<std::string>& args) {
    Options common;
    if (!ParseOptions(args, common)) return Usage();
    BurnOptions o;
    for (std::size_t i = 0; i < common.rest.size(); ++i) {
        const std::string& a = common.rest[i];
        if (a == "--test") {
            o.test = true;
        } else if (a == "--burnproof") {
            o.burnproof = true;
        } else if (a == "--verify") {
            o.verify = true;
        } else if (a == "--speed" && i + 1 < common.rest.size()) {
            o.speed = std::atoi(common.rest[++i].c_str());
            if (o.speed <= 0 || o.speed > 255) return Usage();
        } else if (o.image.empty() && a.rfind("--", 0) != 0) {
            o.image = a;
        } else {
            return Usage();
        }
    }
    if (o.image.empty()) return Usage();
    std::ifstream image(o.image, std::ios::binary | std::ios::ate);
    if (!image) {
        std::fprintf(stderr, "burntool: cannot read %s\n", o.image.c_str());
        return 1;
    }
    auto bytes = static_cast<std::uint64_t>(image.tellg());
    image.seekg(0);
    if (bytes == 0 || bytes % 2048) {
        std::fprintf(stderr, "burntool: %s is not a whole number of 2048-byte sectors\n",
                     o.image.c_str());
        return 1;
    }
    std::uint64_t sectors = bytes / 2048;

    Session s(common);
    if (!s.ok(common.drive)) return 1;
    if (o.speed) s.base_->SetWriteSpeed(s.drive_, o.speed);
    int profile = CurrentProfile(s, common.drive);
    switch (profile) {
        case 0x09:
        case 0x0A:
            return BurnCdTrackAtOnce(s, o, image, sectors);
        case -1:
        case 0:
            std::fprintf(stderr, "burntool: no disc in the drive\n");
            return 1;
        default:
            std::fprintf(stderr, "burntool: cannot write a disc of profile %04x\n", profile);
            return 1;
    }
}

}  // namespace burntool
