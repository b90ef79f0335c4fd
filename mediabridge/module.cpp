// The QsMediaBridge module: its one creatable class.
#include "bridge.h"

TALMO_COM_MODULE(talmo::mediabridge::serviceProviderEntry())
