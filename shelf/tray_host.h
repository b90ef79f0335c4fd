// The program's notification area: the tray layer's host, record and pop-up.
#pragma once

#include "shelf_resources.h"
#include "win/tray.h"

namespace shelf {

using talmo::tray::ITrayHost;
using talmo::tray::NIF_ICON;
using talmo::tray::NIF_MESSAGE;
using talmo::tray::NIF_TIP;
using talmo::tray::NIM_ADD;
using talmo::tray::NIM_DELETE;
using talmo::tray::NotifyIconRecord;
using talmo::tray::PopupMenu;
using talmo::tray::QtTrayHost;

}  // namespace shelf
