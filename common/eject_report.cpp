#include "common/eject_report.h"

#include "common/resources.h"
#include "win/text.h"

namespace {

constexpr UINT kStopped = 196;
constexpr UINT kNotStopped = 197;  // "%s": one of the reasons below
constexpr UINT kBusy = 198;
constexpr UINT kDenied = 199;
constexpr UINT kUnsupported = 200;
constexpr UINT kOther = 201;

}  // namespace

std::u16string EjectResultText(bool stopped, DWORD error) {
    if (stopped) return talmo::resources::loadString(kStopped);
    UINT reason = kOther;
    if (error == ERROR_BUSY)
        reason = kBusy;
    else if (error == ERROR_ACCESS_DENIED)
        reason = kDenied;
    else if (error == ERROR_NOT_SUPPORTED)
        reason = kUnsupported;
    return talmo::text::format(talmo::resources::loadString(kNotStopped).c_str(),
                               talmo::resources::loadString(reason).c_str());
}
