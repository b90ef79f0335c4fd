// Helpers shared by the sources of the format layer.
#pragma once

#include <new>

#include "win/base.h"

namespace talmo::asf {

// Runs f at an interface boundary: exceptions of the libraries become HRESULTs.
template <class F>
HRESULT guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace talmo::asf
