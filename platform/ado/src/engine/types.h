// The ADO enumerations the engine works with (shared with the public headers).
#pragma once

#include "win/adodef.h"
