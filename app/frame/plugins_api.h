// The lyrics plug-in exports now live in common/ (shared with the plug-in itself).
#pragma once

#include "common/plugins_api.h"
