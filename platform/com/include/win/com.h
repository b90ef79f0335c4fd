// The COM runtime for callers: core (objbase.h), OLE Automation (oleauto.h), connection points
// (ocidl.h) and the C++ helpers (comutil.h). Servers also include "win/comserver.h"; the
// registrar is in "win/registrar.h". Conventions are at the top of "win/objbase.h".
#pragma once

#include "win/comutil.h"
#include "win/objbase.h"
#include "win/ocidl.h"
#include "win/oleauto.h"
