// Functions a script host registered for one kind of notification, called with the owner as
// their this-object.
//
//   LONG cookie = list.advise(callbackVariant);   // 0 and E_INVALIDARG for a wrong type
//   list.call(ownerDispatch, {Variant(phase), Variant(path), Variant(percent)});
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "win/com.h"
#include "win/comutil.h"

namespace talmo::desk {

class ScriptCallbackList {
  public:
    ScriptCallbackList() = default;
    ScriptCallbackList(const ScriptCallbackList&) = delete;
    ScriptCallbackList& operator=(const ScriptCallbackList&) = delete;

    // Registers a function object (VT_DISPATCH) or an empty entry (VT_NULL; any type when
    // `anyType`); *cookie gets the new cookie. E_INVALIDARG for another type, nothing kept.
    HRESULT advise(const VARIANT& callback, LONG* cookie, bool anyType = false);
    // Whether the cookie was registered; its reference is released.
    bool unadvise(LONG cookie);
    // Calls every registered function with DISPID_VALUE, the owner as DISPID_THIS and `args` in
    // order. A callback may unadvise itself or others; results and failures are ignored.
    void call(IDispatch* owner, const std::vector<com::Variant>& args = {});
    void clear();
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<LONG, com::ComPtr<IDispatch>> entries_;
    LONG next_ = 1;
};

}  // namespace talmo::desk
