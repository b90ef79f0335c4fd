/*
 * Keeps script functions under numbered cookies and invokes them one after another for an owner
 * object. One mutex guards the map and the counter, but no function is invoked while it is held: a
 * call works from a snapshot of the cookies, and removals carry the references out of the lock. A
 * callback can therefore register, remove or clear entries during a call.
 */
#include "script_callbacks.h"

namespace talmo::desk {

HRESULT ScriptCallbackList::advise(const VARIANT& callback, LONG* cookie, bool anyType) {
    if (!anyType && callback.vt != VT_DISPATCH && callback.vt != VT_NULL) return E_INVALIDARG;
    com::ComPtr<IDispatch> function;
    // Any other type leaves this null: the entry still takes a cookie and counts in size(), but
    // call() skips it.
    if (callback.vt == VT_DISPATCH) function = callback.pdispVal;
    std::lock_guard lock(mutex_);
    const LONG given = next_++;
    entries_.emplace(given, std::move(function));
    if (cookie) *cookie = given;
    return S_OK;
}

bool ScriptCallbackList::unadvise(LONG cookie) {
    com::ComPtr<IDispatch> released;  // let go outside the lock: a release may call back
    std::lock_guard lock(mutex_);
    auto it = entries_.find(cookie);
    if (it == entries_.end()) return false;
    released = std::move(it->second);
    entries_.erase(it);
    return true;
}

void ScriptCallbackList::call(IDispatch* owner, const std::vector<com::Variant>& args) {
    std::vector<LONG> cookies;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [cookie, function] : entries_)
            cookies.push_back(cookie);
    }
    for (LONG cookie : cookies) {
        com::ComPtr<IDispatch> function;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(cookie);
            // An earlier callback may have removed this entry; one added meanwhile is not in the
            // snapshot and waits for the next call.
            if (it == entries_.end() || !it->second) continue;
            function = it->second;
        }
        // rgvarg: positional arguments last to first, then the named this-object.
        std::vector<VARIANT> rgvarg(args.size() + 1);
        for (std::size_t i = 0; i < args.size(); ++i)
            rgvarg[i] = args[args.size() - 1 - i];
        VariantInit(&rgvarg[args.size()]);
        rgvarg[args.size()].vt = VT_DISPATCH;
        rgvarg[args.size()].pdispVal = owner;
        // The named argument comes first in rgvarg: move it there.
        VARIANT self = rgvarg[args.size()];
        // With args {a, b} the array goes from b, a, owner to owner, b, a.
        for (std::size_t i = args.size(); i > 0; --i)
            rgvarg[i] = rgvarg[i - 1];
        rgvarg[0] = self;
        DISPID named = DISPID_THIS;
        DISPPARAMS params{rgvarg.data(), &named, static_cast<UINT>(rgvarg.size()), 1};
        com::Variant result;
        function->Invoke(DISPID_VALUE, GUID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr,
                         nullptr);
    }
}

void ScriptCallbackList::clear() {
    // Declared before the lock, so the references are let go after it is unlocked.
    std::map<LONG, com::ComPtr<IDispatch>> released;
    std::lock_guard lock(mutex_);
    released.swap(entries_);
}

std::size_t ScriptCallbackList::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace talmo::desk
