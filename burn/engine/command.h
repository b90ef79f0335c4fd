// The unit of every drive command: the command block the caller builds and the result the
// transport fills.
#pragma once

#include <cstdint>

namespace talmo::burn {

struct CommandBlock {
    std::uint8_t length;  // 6, 10 or 12 for the engine's own commands; at most 16
    std::uint8_t zero[3];
    std::uint32_t word;    // handed to the transport unchanged (T in the command trace)
    std::uint8_t cdb[16];  // operation code first
};
static_assert(sizeof(CommandBlock) == 24);

struct CommandResult {
    std::uint32_t status;    // 0 after success, the transport's status after a failure
    std::uint8_t sense[32];  // fixed format: byte 2 key, 12 ASC, 13 ASCQ
};
static_assert(sizeof(CommandResult) == 36);

// The whole of byte 2 counts, not only the sense key in its low four bits.
inline std::uint32_t ErrorCode(const CommandResult& r) {
    return r.sense[2] * 65536u + r.sense[12] * 256u + r.sense[13];
}

}  // namespace talmo::burn
