// SCSI-2 and MMC command builders shared by the drive classes and the writers. Each takes the
// transport's device index first and answers non-zero for success. Lengths over a builder's limit
// are refused without sending anything.
#pragma once

#include <cstdint>

#include "command.h"

namespace talmo::burn {

int TestUnitReady(std::uint32_t device, CommandResult* result);
// The sense data lands in target->sense.
int RequestSense(std::uint32_t device, CommandResult* target);
// `length` bytes of the page (current values) are copied to out.
int ModeSense6(std::uint32_t device, int page, std::uint32_t length, std::uint8_t* out);
int ModeSelect6(std::uint32_t device, std::uint32_t length, const std::uint8_t* page);
int ModeSense10(std::uint32_t device, int page, std::uint32_t length, std::uint8_t* out);
int ModeSelect10(std::uint32_t device, std::uint32_t length, const std::uint8_t* page);
int SCSI2_SetBlockSize(std::uint32_t device, std::uint32_t size);
// 0 when the command fails.
std::uint32_t SCSI2_GetBlockSize(std::uint32_t device);
int ReadTocPmaAtip(std::uint32_t device, int format, std::uint32_t length, std::uint8_t* out);
int ReadSubChannel(std::uint32_t device, int track, int format, std::uint32_t length,
                   std::uint8_t* out);
int PreventAllowRemoval(std::uint32_t device, int prevent);
int StartStopUnit(std::uint32_t device, int immediate, int loadEject, int start);
// 1 when the drive's first descriptor is the feature asked for: it is copied to out (at most
// *length bytes; *length becomes the bytes copied) and the current profile is stored. When given,
// *failed tells a refused or unsent request from an answer that held another feature.
int GetConfigurationFeature(std::uint32_t device, std::uint16_t feature, std::uint8_t* out,
                            std::uint32_t* length, std::uint16_t* currentProfile, int requestType,
                            bool* failed = nullptr);
int GetPerformance(std::uint32_t device, int write, std::uint8_t* out, std::uint32_t length);

// Long write, format, becoming ready, operation in progress, or the transport's own busy code.
bool IsBusySense(const CommandResult& result);

inline std::uint32_t ReadBe32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
}
inline std::uint16_t ReadBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void WriteBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void WriteBe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace talmo::burn
