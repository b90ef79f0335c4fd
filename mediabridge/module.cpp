// The QsMediaBridge module: its one creatable class.
#include "bridge.h"
#include "send_notes.h"

TALMO_COM_MODULE(talmo::mediabridge::serviceProviderEntry())

// For the programs of test builds alone: where a send may end the process (see setSendStop).
extern "C" TALMO_API void QsMediaBridgeSetSendStop(talmo::mediabridge::SendStop stop) {
    talmo::mediabridge::setSendStop(stop);
}

// The notes of sends beside the database folder `fullFolder` of the player at `root`, read with
// every file they name, for another module's read of the player's volume before its first write
// (talmo::devices::guardPlayerVolume): FALSE when a read failed or found a song and its send's
// new file on one chain (`damaged` set then).
extern "C" TALMO_API BOOL QsMediaBridgeReadSendNotesOf(const char16_t* root,
                                                       const char16_t* fullFolder, BOOL* damaged) {
    if (damaged) *damaged = FALSE;
    if (!root || !fullFolder) return FALSE;
    talmo::mediabridge::PlayerReadFor reading(root, fullFolder);
    bool twoNames = false;
    const bool read = talmo::mediabridge::readNotedFilesWhole(nullptr, &twoNames);
    if (damaged) *damaged = twoNames ? TRUE : FALSE;
    return read ? TRUE : FALSE;
}
