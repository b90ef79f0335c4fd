// The drive identity query: one INQUIRY to the device behind a volume.
#include "common/drive_identity.h"

#include <map>

#include "common/registry_utils.h"

#include "win/file.h"
#include "win/ioctl.h"

namespace {

// INQUIRY with the page bytes the player firmware has always been asked with, 56 bytes back.
constexpr std::uint8_t kInquiry[6] = {0x12, 0x20, 0xCD, 0x00, 0x38, 0x00};
constexpr std::uint32_t kDataLength = 56;
constexpr std::uint8_t kSenseLength = 18;
constexpr std::uint32_t kTimeoutSeconds = 20;

// The five groups of the player's device interface class, as canonical names carry them.
constexpr std::u16string_view kPlayerGuidGroups[] = {u"f33fdc04", u"d1ac", u"4e8e", u"9a30",
                                                     u"19bbd4b108ae"};

std::u16string lowerAscii(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

std::u16string field(const std::vector<std::uint8_t>& data, std::size_t at, std::size_t n) {
    std::u16string out;
    for (std::size_t i = at; i < at + n; ++i)
        out += static_cast<char16_t>(data[i]);
    return out;
}

}  // namespace

bool queryDriveIdentity(std::u16string_view letter, std::vector<std::u16string>& identity) {
    identity.clear();
    if (letter.size() != 1) return false;
    std::u16string volume = u"\\\\.\\";
    volume += letter;
    volume += u':';
    HANDLE h = CreateFileW(volume.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    talmo::fs::ScsiCommand command;
    command.cdb.assign(std::begin(kInquiry), std::end(kInquiry));
    command.transferLength = kDataLength;
    command.senseLength = kSenseLength;
    command.timeoutSeconds = kTimeoutSeconds;
    talmo::fs::ScsiAnswer answer;
    // The device's answer is outside input: only a complete, good answer gives an identity.
    if (talmo::fs::sendScsiCommand(h, command, answer) && answer.completed && answer.status == 0 &&
        answer.data.size() >= kDataLength) {
        identity.push_back(field(answer.data, 8, 8));
        identity.push_back(field(answer.data, 16, 16));
        identity.push_back(field(answer.data, 36, 20));
    }
    CloseHandle(h);
    return true;
}

bool matchDeviceIdentity(const std::u16string& identity, bool guidRequired, std::u16string& node) {
    const std::u16string lower = lowerAscii(identity);
    if (guidRequired)
        for (std::u16string_view group : kPlayerGuidGroups)
            if (lower.find(group) == std::u16string::npos) return false;
    std::map<std::u16string, std::u16string> ids;
    DeviceRegistry().readDeviceIds(ids);
    for (const auto& [id, name] : ids) {
        if (id.empty()) continue;
        if (lower.find(lowerAscii(id)) != std::u16string::npos) {
            node = name;
            return true;
        }
    }
    return false;
}
