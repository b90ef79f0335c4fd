// The lyrics binding now lives in common/ (shared with the lyrics plug-in).
#pragma once

#include "common/plugin_manager.h"
