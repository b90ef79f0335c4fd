/*
 * Builds a table of plain function pointers through which a caller can create, drive and destroy a
 * drive object and query its database without calling C++ methods itself. Qsi4BaseInstance refills
 * one static table and hands out its address. A caller takes a drive from CreateDevice, passes it
 * as the first argument of later calls, gets the database pointer for the Db entries through
 * GetDriveDb, and ends with Destroy. The wrappers hold no state and pass results back unchanged.
 */
#include "qsi4base.h"

#include <cstring>

#include "debug_log.h"
#include "transport.h"

namespace talmo::burn {

namespace {

// Shared by all callers. It has static storage, so the pointer handed out stays valid while the
// library is loaded and must not be freed.
Qsi4BaseTable g_table;

// The lambdas capture nothing, which is what lets them convert to plain function pointers; one
// with a capture would not compile here.
void Fill() {
    Qsi4BaseTable& t = g_table;
    // Clearing first makes an entry that is added to the struct but not assigned below read as
    // null.
    std::memset(&t, 0, sizeof t);
    t.version[0] = 107;
    t.version[1] = 130;
    t.CreateDevice = CreateDevice;
    // The object is freed by this library's own delete, so an outside caller with another heap
    // must not free it itself. A null pointer does nothing.
    t.Destroy = [](I_CDRClass* d) { delete d; };
    t.GetDriveLetter = [](I_CDRClass* d) { return d->GetDriveLetter(); };
    t.GetDeviceIndex = [](I_CDRClass* d) { return d->GetDeviceIndex(); };
    t.GetFeatures = [](I_CDRClass* d) { return d->GetFeatures(); };
    t.GetInquiry = [](I_CDRClass* d, char* text) { return d->GetInquiry(text); };
    t.GetUnitState = [](I_CDRClass* d) { return d->GetUnitState(); };
    t.QueryDisc = [](I_CDRClass* d, int kind, std::uint32_t* size, void* buffer) {
        return d->QueryDisc(kind, size, buffer);
    };
    // This entry has no CommandResult parameter, so the drive gets nullptr and the caller sees
    // only the return code; ReadCdNext does pass one on.
    t.ReadCd = [](I_CDRClass* d, std::uint32_t start, std::uint32_t count, void* buffer, int kind,
                  int size) { return d->ReadCd(start, count, buffer, kind, size, nullptr); };
    t.ReadCdNext = [](I_CDRClass* d, std::uint32_t count, void* buffer, CommandResult* r) {
        return d->ReadCdNext(count, buffer, r);
    };
    t.SetReadSpeed = [](I_CDRClass* d, int code) { return d->SetReadSpeed(code); };
    t.SetWriteSpeed = [](I_CDRClass* d, int code) { return d->SetWriteSpeed(code); };
    t.BlockDevice = [](I_CDRClass* d, int mode) { return d->BlockDevice(mode); };
    // The 0 means do not wait: PlextorClass turns it into the immediate bit, so the call can
    // return while the tray is still moving. Load does the same.
    t.Eject = [](I_CDRClass* d) { return d->Eject(0); };
    t.Load = [](I_CDRClass* d) { return d->Load(0); };
    t.LockTray = [](I_CDRClass* d) { return d->LockTray(); };
    t.UnlockTray = [](I_CDRClass* d) { return d->UnlockTray(); };
    t.ReadDiscInfo = [](I_CDRClass* d, std::uint8_t* b) { return d->ReadDiscInfo(b); };
    t.ReadTrackInfo = [](I_CDRClass* d, int track, std::uint8_t* b) {
        return d->ReadTrackInfo(track, b);
    };
    t.ReserveTrack = [](I_CDRClass* d, std::uint32_t sectors, int mode) {
        return d->ReserveTrack(sectors, mode);
    };
    t.StartTAO = [](I_CDRClass* d, int track, int type, std::uint32_t options, const char* isrc,
                    const std::uint8_t* sub) {
        return d->StartTAO(track, type, options, isrc, sub);
    };
    t.WriteTAO = [](I_CDRClass* d, int size, std::uint32_t count, const void* sectors) {
        return d->WriteTAO(size, count, sectors);
    };
    t.FinishTAO = [](I_CDRClass* d) { return d->FinishTAO(); };
    t.CloseSession = [](I_CDRClass* d, int format, int final) {
        return d->CloseSession(format, final);
    };
    t.StartSAO = nullptr;  // session-at-once is not started through the table
    t.WriteSAO = [](I_CDRClass* d, int type, int size, std::uint32_t count, const void* sectors) {
        return d->WriteSAO(type, size, count, sectors);
    };
    t.FinishSAO = [](I_CDRClass* d) { return d->FinishSAO(); };
    t.GetError = [](I_CDRClass* d, CommandResult* r) { return d->GetError(r); };
    t.BlankDisc = [](I_CDRClass* d, int whole) { return d->BlankDisc(whole); };
    t.IsDriveIdle = [](I_CDRClass* d) { return d->IsDriveIdle(); };
    t.GetDriveDb = [](I_CDRClass* d) { return d->GetDriveDb(); };
    t.DbIsInRegistry = [](I_CDR4DriveDB* b) { return b->IsInRegistry(); };
    t.DbGetList1Count = [](I_CDR4DriveDB* b) { return b->GetList1Count(); };
    t.DbGetList1Entry = [](I_CDR4DriveDB* b, std::uint32_t i, std::uint32_t n, char* name,
                           std::uint32_t* x, std::uint32_t* y,
                           std::uint32_t* z) { return b->GetList1Entry(i, n, name, x, y, z); };
    t.DbGetList2Count = [](I_CDR4DriveDB* b) { return b->GetList2Count(); };
    t.DbGetList3Count = [](I_CDR4DriveDB* b) { return b->GetList3Count(); };
    t.DbGetList2Entry = [](I_CDR4DriveDB* b, std::uint32_t i, std::uint32_t n, char* name,
                           std::uint32_t* x, std::uint32_t* y,
                           std::uint32_t* z) { return b->GetList2Entry(i, n, name, x, y, z); };
    t.DbGetList3Entry = [](I_CDR4DriveDB* b, std::uint32_t i, std::uint32_t n, char* name,
                           std::uint32_t* x, std::uint32_t* y,
                           std::uint32_t* z) { return b->GetList3Entry(i, n, name, x, y, z); };
    t.DbGetReservedValue = [](I_CDR4DriveDB* b) { return b->GetReservedValue(); };
    t.DbGetEmptyText = [](I_CDR4DriveDB* b, std::uint32_t v, char* out) {
        b->GetEmptyText(v, out);
    };
    t.DbGetCodeCount = [](I_CDR4DriveDB* b) { return b->GetCodeCount(); };
    t.DbGetCode = [](I_CDR4DriveDB* b, std::uint32_t x, std::uint32_t y, void* z) {
        return b->GetCode(x, y, z);
    };
    t.DbHasFlag = [](I_CDR4DriveDB* b, std::uint32_t key) { return b->HasFlag(key); };
    t.DbGetFlag = [](I_CDR4DriveDB* b, std::uint32_t key) { return b->GetFlag(key); };
}

}  // namespace

// Runs Fill on each call, so the address stays the same and an entry that a caller overwrote is
// put back.
Qsi4BaseTable* Qsi4BaseInstance() {
    Fill();
    return &g_table;
}

}  // namespace talmo::burn
