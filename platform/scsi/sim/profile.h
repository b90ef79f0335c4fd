// What a simulated drive is: its identification, capabilities page, features, accepted write
// parameters and speeds. Profiles are data (the text form below), built in or read from a file.
//
//   vendor TEXT / product TEXT / revision TEXT   INQUIRY identification
//   mmc 1|2|3                                    command set level (GET CONFIGURATION from 3 on;
//                                                page 2Ah length and write speed descriptors)
//   read-flags HEX / write-flags HEX / flags4 HEX HEX HEX HEX    page 2Ah bytes 2, 3, 4-7
//   buffer KB                                    page 2Ah buffer size
//   read-speeds N... / write-speeds N...         offered speeds, CD multiples, fastest first
//   write-types N... / block-types N...          page 05h values accepted
//   profiles HEX...                              profiles the drive knows (0000h feature)
//   feature HEX HEX-BYTES                        a feature descriptor's data (after its header)
//   page2a HEX-BYTES                             the whole page as given (overrides the fields)
//   short-header 0|1                             MODE SENSE(10) header of 4 bytes, not 8
//   vendor-level 0|1                             answers the vendor write-level command E9h and
//                                                the vendor state query EBh
//   format-polls N                               after a DVD+RW FORMAT UNIT, TEST UNIT READY
//                                                answers 02/04/04 with the progress in sense
//                                                bytes 16-17 (k x 65536 / (N + 1) at poll k)
//                                                for N polls
//   cue-needs WORD...                            SEND CUE SHEET refuses a sheet unless it has:
//                                                simple (data forms 10h/20h, never 11h/21h),
//                                                gap150 (every pause of 150 blocks or more),
//                                                edge-forms (lead-in and lead-out lines with the
//                                                first/last data track's form x4h)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace talmo::scsi::sim {

struct DriveProfile {
    std::string vendor = "TALMOSIM", product = "MMC3 WRITER", revision = "1.00";
    int mmc = 3;
    std::uint8_t readFlags = 0x3f, writeFlags = 0x37;
    std::uint8_t flags4[4] = {0xf1, 0x77, 0x29, 0x23};
    std::uint16_t bufferKb = 2048;
    std::vector<int> readSpeeds{48, 40, 32, 24, 16};
    std::vector<int> writeSpeeds{48, 32, 24, 16, 8};
    std::vector<int> writeTypes{0, 1, 2, 3};
    std::vector<int> blockTypes{0, 1, 2, 3, 8, 10, 11, 12, 13};
    std::vector<std::uint16_t> profiles;
    std::map<std::uint16_t, std::vector<std::uint8_t>> features;
    std::vector<std::uint8_t> page2a;  // empty: built from the fields
    bool shortHeader = false;
    bool vendorLevel = false;
    int formatPolls = 0;
    bool cueNeedsSimple = false, cueNeedsGap150 = false, cueNeedsEdgeForms = false;
};

// name: "mmc3", "mmc2", "reader" or "@file". False with the reason.
bool loadProfile(const std::string& name, DriveProfile& out, std::string* error);
bool parseProfile(const std::string& text, DriveProfile& out, std::string* error);

inline std::uint16_t CdSpeedKb(int multiple) {
    return static_cast<std::uint16_t>((multiple * 1764 + 5) / 10);
}

}  // namespace talmo::scsi::sim
