/*
 * Hands out the engine's function tables by name and counts their users. The first lookup fills
 * the entry list; a lookup creates the named table if it has no instance and otherwise returns the
 * existing one with a higher count. A release finds the entry by table pointer, and the last one
 * forgets the instance, so the next lookup creates it again. Each successful lookup therefore
 * needs its own release.
 */
#include "lib_frame.h"

#include <cstring>

#include "audio_extraction.h"
#include "qsi4base.h"
#include "yellow_book_wizard.h"

namespace talmo::burn {

namespace {

// instance is set exactly while count is above 0.
struct LibEntry {
    void* (*create)();
    void (*release)(void*);
    const char* name;
    std::int32_t count;
    void* instance;
};

constexpr int kEntries = 16;
LibEntry g_entries[kEntries];
int g_used = 0;
bool g_filled = false;
// Indexed like g_entries, these totals go on growing when a table is released and created again.
int g_creations[kEntries] = {};
int g_releases[kEntries] = {};

Cdr4ComsTable g_cdr4coms;

void* CreateCdr4Coms() {
    COMS_Open();
    // The transport's entries are copied as they stand now: a later open reaches the table only
    // when it is created again.
    const TransportTable& t = CurrentTransport();
    // The same static table is refilled on every creation, so its address stays the same; clearing
    // it leaves any field not set below null.
    g_cdr4coms = {};
    g_cdr4coms.version[0] = 104;
    g_cdr4coms.version[1] = 104;
    g_cdr4coms.Open = COMS_Open;
    g_cdr4coms.Close = t.close;
    g_cdr4coms.Reserved = t.reserved;
    g_cdr4coms.GetDeviceType = t.getDeviceType;
    g_cdr4coms.Inquiry = COMS_Inquiry;
    g_cdr4coms.Cmd = t.cmd;
    g_cdr4coms.CmdOut = t.cmdOut;
    g_cdr4coms.CmdIn = t.cmdIn;
    g_cdr4coms.DebugStart = COMS_DebugStart;
    g_cdr4coms.DebugStop = COMS_DebugStop;
    g_cdr4coms.DebugPrintf = COMS_DebugPrintf;
    g_cdr4coms.GetBusInfo = t.getBusInfo;
    g_cdr4coms.SetFilterFlag = t.setFilterFlag;
    g_cdr4coms.IsFilterFlagClear = t.isFilterFlagClear;
    g_cdr4coms.BlockDevice = t.blockDevice;
    g_cdr4coms.GetDriveLetter = t.getDriveLetter;
    return &g_cdr4coms;
}

void* CreateQsi4Base() {
    return Qsi4BaseInstance();
}

YellowBwTable g_yellowbw;

void* CreateYellowBw() {
    g_yellowbw.version[0] = 100;
    g_yellowbw.version[1] = 100;
    // Captureless lambdas convert to the plain function pointers the table holds. A wizard from
    // Create must go back through Destroy.
    g_yellowbw.Create = []() -> I_YellowBookWizard* { return new YellowBookWizard(); };
    g_yellowbw.Destroy = [](I_YellowBookWizard* w) { delete w; };
    return &g_yellowbw;
}

void* CreateWaf() {
    return WafInstance();
}

void ReleaseNothing(void*) {}

void Register(const char* name, void* (*create)()) {
    // A registration beyond the 16 slots is dropped silently.
    if (g_used >= kEntries) return;
    g_entries[g_used++] = {create, ReleaseNothing, name, 0, nullptr};
}

void Fill() {
    std::memset(g_entries, 0, sizeof g_entries);
    g_used = 0;
    Register("CDR4COMS", CreateCdr4Coms);
    Register("QSI4BASE", CreateQsi4Base);
    Register("WAF", CreateWaf);
    Register("YELLOWBW", CreateYellowBw);
    g_filled = true;
}

}  // namespace

// Does not fill the list itself: before the first lookup, or for an unknown name, the result is a
// default LibObjectStats.
LibObjectStats GetLibObjectStats(const char* name) {
    LibObjectStats s;
    for (int i = 0; i < g_used; ++i)
        if (std::strcmp(g_entries[i].name, name) == 0)
            s = {g_entries[i].count, g_creations[i], g_releases[i]};
    return s;
}

}  // namespace talmo::burn

using namespace talmo::burn;

extern "C" void* DLL_LL_GetLibObject(const char* name) {
    if (!g_filled) Fill();
    if (!name) return nullptr;
    for (int i = 0; i < g_used; ++i) {
        LibEntry& e = g_entries[i];
        if (std::strcmp(e.name, name) != 0) continue;
        if (e.instance) {
            ++e.count;
            return e.instance;
        }
        // Counts attempts: a creation that returns null is included, leaves the entry unused and
        // is tried again at the next lookup.
        ++g_creations[i];
        void* table = e.create();
        if (table) {
            e.instance = table;
            ++e.count;
        }
        return table;
    }
    return nullptr;
}

extern "C" void DLL_LL_ReleaseObject(void* table) {
    if (!table) return;
    for (int i = 0; i < g_used; ++i) {
        LibEntry& e = g_entries[i];
        // A pointer that is no current instance matches nothing and is ignored.
        if (e.instance != table) continue;
        // After two lookups the first release leaves a count of 1 and the table in use; the second
        // clears the instance.
        if (--e.count <= 0) {
            e.count = 0;
            e.instance = nullptr;
            ++g_releases[i];
            e.release(table);
        }
    }
}
