// The QsMediaBridge module: its one creatable class.
#include "bridge.h"

TALMO_COM_MODULE(talmo::mediabridge::serviceProviderEntry())

// For the programs of test builds alone: where a send may end the process (see setSendStop).
extern "C" TALMO_API void QsMediaBridgeSetSendStop(talmo::mediabridge::SendStop stop) {
    talmo::mediabridge::setSendStop(stop);
}
