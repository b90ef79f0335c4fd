// Internals shared by the sources of the COM runtime.
#pragma once

#include "win/objbase.h"

namespace talmo::com::detail {

// Releases the calling thread's error info (the last CoUninitialize).
void releaseThreadErrorInfo();
// The class factory of the registrar (CLSID_Registrar).
HRESULT registrarClassObject(REFIID riid, void** ppv);

}  // namespace talmo::com::detail
