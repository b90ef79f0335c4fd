// The control's child objects: each lives in its own files; the control includes them from here.
#pragma once

#include "content_sync.h"
#include "portable.h"
#include "preferences.h"
