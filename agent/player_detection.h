// Whether a volume that just arrived is the brand's player, from the storage device's own vendor
// and product texts. No Qt.
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"
#include "win/dbt.h"

namespace agent {

// The products the agent brings the main program up for, and the brand's vendor text.
extern const char* const kDetectionModels[2];
constexpr std::string_view kPlayerVendor = "Talmo";

// The text between the first character that is not a space and the last one above the blank
// (codes 128 and above count as text).
std::string TrimDeviceString(std::string_view text);

// The answer of a storage device-property query (the first `returned` bytes of `block`): 1 when
// it is removable, its vendor is the brand's and its product one of the names (last to first),
// else 0. A text offset outside the returned bytes gives no text, and a text ends at its zero or
// at the end of the returned bytes.
int PlayerInDescriptor(const BYTE* block, DWORD returned, int count, const char* const* names);

// 1 when the answer is of a removable device of the brand's, whatever its product.
int BrandInDescriptor(const BYTE* block, DWORD returned);

// The drive of the lowest bit of the record's unit mask, asked for its storage device property.
int QueryPlayerIdentity(const DEV_BROADCAST_VOLUME* record, int count, const char* const* names);
// The same query: 1 when the drive is a removable device of the brand's, any model.
int QueryBrandVolume(const DEV_BROADCAST_VOLUME* record);

}  // namespace agent
