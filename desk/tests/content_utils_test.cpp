// The content utilities object: every member of its interface through the vtable and through
// Invoke against a recording content manager, the members it answers itself, and a run with the
// real content manager judged by sqlite3.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_ctrl.h"
#include "catalog_fixture.h"
#include "content_utils.h"
#include "desk/desk_api.h"
#include "recording_content_manager.h"
#include "talmo/testkit/command.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using desktest::RecordingManager;
using talmo::com::Bstr;
using talmo::com::ComPtr;
using talmo::com::Variant;
using talmo::desk::CPCContentUtils;

// Out parameters for the vtable calls.
struct Outs {
    // A row's lambda picks the slot that fits its member's out type and leaves the other two
    // alone. The forwarder test makes a new Outs for each vtable call, so a value left by one call
    // can't be taken for the result of the next.
    LONG number = 0;
    Bstr text;
    Variant value;
    LONG* l() { return &number; }
    BSTR* b() { return text.put(); }
    VARIANT* v() { return value.put(); }
};

// The sink is made once, on the first call, and later calls wrap the same object. So the pointer
// stored in the table, the one a lambda passes and the one a test puts into a property all name
// one COM object. Building the table calls this function, so the sink is complete before the table
// is and, as statics are destroyed in reverse order, outlives the Variants in it.
Variant dispatchArg() {
    static auto sink = talmo::com::DispatchSink::create(IID_IDispatch);
    return Variant(static_cast<IDispatch*>(sink.get()));
}

// How a member's HRESULT relates to the manager's. Passed returns the manager's code unchanged,
// and E_FAIL when no manager is attached. AlwaysOk returns S_OK in both cases, although the call
// still reaches an attached manager, so its callers can't learn of a failure from the HRESULT.
enum class Answer { Passed, AlwaysOk };

// One row drives a member through both doors and must give the same recorded text each time.
// Argument values carry their position: a LONG is ten times its place, a VARIANT text is v plus
// its place and a BSTR text is b plus its place. "b1 b2 30 b4 out" therefore shows at once if two
// arguments were swapped or dropped. A new row should keep to this scheme.
struct Forwarded {
    // Label for SCOPED_TRACE only; nothing is looked up by it. The get_ and put_ prefixes keep the
    // two rows of one property apart in a failure message.
    const char* member;
    // Not unique in the table: a property's get and put rows share one DISPID, as 20 and 40 do,
    // and only the flags tell them apart.
    DISPID id;
    WORD flags;
    // The out parameter is left out here, because through Invoke the value comes back in the
    // result VARIANT. The recorded text still ends in "out", since the object has to hand the
    // manager a pointer either way. A BSTR parameter is given as a text Variant, the form in which
    // Invoke carries it.
    std::vector<Variant> args;  // for Invoke, in natural order
    // Makes the same call with typed arguments through the interface. The values must match args,
    // because both calls are compared with the same recorded text.
    std::function<HRESULT(IPCContentUtils6_CE001*, Outs&)> call;
    // The whole line the recording manager has to log: its own member name, then the arguments in
    // order, then "out" if there is an out pointer. Where the two interfaces name a member
    // differently, the manager's name stands here, as in "portableRemoved" for
    // removePortableFromDB.
    const char* recorded;
    Answer answer;
};

// Every member the object passes on, with the manager's member it reaches (the renamed three:
// removePortableFromDB, getCDDBInfo, notifyMoniterFolderChange).
const std::vector<Forwarded>& forwardedMembers() {
    // Built on first use and kept for the whole run, so the returned reference stays valid for the
    // caller's loop. A member with no row here isn't covered by the forwarder test, so a new
    // forwarder needs its own row.
    static const std::vector<Forwarded> rows = {
        {"crawlLocalDrive",
         1,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(u"v2"), Variant(LONG(30))},
         [](IPCContentUtils6_CE001* u, Outs&) {
             // The flag is a plain LONG in the interface while the two texts are VARIANTs; Invoke
             // gets all three as VARIANTs and has to unpack the last one to reach the same "30".
             return u->crawlLocalDrive(Variant(u"v1"), Variant(u"v2"), 30);
         },
         "crawlLocalDrive v1 v2 30",
         Answer::Passed},
        {"stopCrawlLocalDrive",
         2,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->stopCrawlLocalDrive(); },
         "stopCrawlLocalDrive",
         Answer::Passed},
        {"updateSongMetaData",
         8,
         DISPATCH_METHOD,
         {dispatchArg()},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->updateSongMetaData(dispatchArg()); },
         "updateSongMetaData dispatch",
         Answer::Passed},
        {"crawlPortable",
         9,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(u"v2")},
         [](IPCContentUtils6_CE001* u, Outs&) {
             return u->crawlPortable(Variant(u"v1"), Variant(u"v2"));
         },
         "crawlPortable v1 v2",
         Answer::Passed},
        {"stopCrawlPortable",
         10,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->stopCrawlPortable(); },
         "stopCrawlPortable",
         Answer::Passed},
        {"cdArrived",
         15,
         DISPATCH_METHOD,
         {Variant(u"v1")},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->cdArrived(Variant(u"v1")); },
         "cdArrived v1",
         Answer::Passed},
        {"cdRemoved",
         16,
         DISPATCH_METHOD,
         {Variant(u"v1")},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->cdRemoved(Variant(u"v1")); },
         "cdRemoved v1",
         Answer::Passed},
        {"get_needLocalDiskCrawl",
         20,
         DISPATCH_PROPERTYGET,
         {},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->get_needLocalDiskCrawl(out.l()); },
         "get_needLocalDiskCrawl out",
         Answer::Passed},
        {"put_needLocalDiskCrawl",
         20,
         DISPATCH_PROPERTYPUT,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->put_needLocalDiskCrawl(10); },
         "put_needLocalDiskCrawl 10",
         Answer::Passed},
        {"addMusicItem",
         21,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(LONG(20)), Variant(LONG(30))},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->addMusicItem(Variant(u"v1"), 20, 30, out.l());
         },
         "addMusicItem v1 20 30 out",
         Answer::Passed},
        {"removeMusicItem",
         22,
         DISPATCH_METHOD,
         {Variant(LONG(10)), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removeMusicItem(10, 20); },
         "removeMusicItem 10 20",
         Answer::Passed},
        {"addPlaylist",
         23,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(LONG(20)), Variant(u"v3"), Variant(LONG(40)), Variant(u"v5"),
          Variant(u"v6"), Variant(LONG(70))},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             // The longest argument list, and the one where a mix-up is easiest: texts in places
             // 1, 3, 5 and 6, numbers in places 2, 4 and 7. The log must read v1 20 v3 40 v5 v6
             // 70, so exchanging the neighbours v5 and v6 would show.
             return u->addPlaylist(Variant(u"v1"), 20, Variant(u"v3"), 40, Variant(u"v5"),
                                   Variant(u"v6"), 70, out.l());
         },
         "addPlaylist v1 20 v3 40 v5 v6 70 out",
         Answer::Passed},
        {"removePlaylist",
         24,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removePlaylist(10); },
         "removePlaylist 10",
         Answer::Passed},
        {"removePlaylistItem",
         25,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removePlaylistItem(10); },
         "removePlaylistItem 10",
         Answer::Passed},
        {"addPlaylistItem",
         26,
         DISPATCH_METHOD,
         {Variant(LONG(10)), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->addPlaylistItem(10, 20, out.l()); },
         "addPlaylistItem 10 20 out",
         Answer::Passed},
        {"renamePlaylist",
         27,
         DISPATCH_METHOD,
         {Variant(LONG(10)), Variant(u"v2")},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->renamePlaylist(10, Variant(u"v2")); },
         "renamePlaylist 10 v2",
         Answer::Passed},
        {"reorderPlaylist",
         28,
         DISPATCH_METHOD,
         {Variant(LONG(10)), Variant(u"v2")},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->reorderPlaylist(10, Variant(u"v2")); },
         "reorderPlaylist 10 v2",
         Answer::Passed},
        {"lockboxComInit",
         31,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->lockboxComInit(); },
         "lockboxComInit",
         Answer::Passed},
        {"cleanLockboxCom",
         32,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->cleanLockboxCom(); },
         "cleanLockboxCom",
         Answer::AlwaysOk},
        {"getLockboxSongPathFromSongID",
         35,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             // The result is a VARIANT here, whereas getFilePathForSong gives its path as a BSTR,
             // so the out slot differs between the two rows.
             return u->getLockboxSongPathFromSongID(10, out.v());
         },
         "getLockboxSongPathFromSongID 10 out",
         Answer::Passed},
        {"registerCDDB",
         36,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->registerCDDB(); },
         "registerCDDB",
         Answer::AlwaysOk},
        {"checkCD",
         37,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->checkCD(); },
         "checkCD",
         Answer::Passed},
        {"getCDDrives",
         38,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getCDDrives(out.v()); },
         "getCDDrives out",
         Answer::Passed},
        {"submitDiscInfo",
         39,
         DISPATCH_METHOD,
         {Variant(u"v1")},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->submitDiscInfo(Variant(u"v1")); },
         "submitDiscInfo v1",
         Answer::Passed},
        {"get_doStatusCallback",
         40,
         DISPATCH_PROPERTYGET,
         {},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->get_doStatusCallback(out.l()); },
         "get_doStatusCallback out",
         Answer::AlwaysOk},
        {"put_doStatusCallback",
         40,
         DISPATCH_PROPERTYPUT,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->put_doStatusCallback(10); },
         "put_doStatusCallback 10",
         Answer::AlwaysOk},
        {"addToPLDone",
         41,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->addToPLDone(); },
         "addToPLDone",
         Answer::Passed},
        {"removePortableFromDB",
         42,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removePortableFromDB(); },
         "portableRemoved",
         Answer::Passed},
        {"checkSongEditable",
         43,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->checkSongEditable(10, out.l()); },
         "checkSongEditable 10 out",
         Answer::Passed},
        {"removeMusicItems",
         47,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removeMusicItems(Variant(u"v1"), 20); },
         "removeMusicItems v1 20",
         Answer::Passed},
        {"crawlDataCD",
         48,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(u"v2"), Variant(LONG(30))},
         [](IPCContentUtils6_CE001* u, Outs&) {
             return u->crawlDataCD(Variant(u"v1"), Variant(u"v2"), 30);
         },
         "crawlDataCD v1 v2 30",
         Answer::Passed},
        {"getCDDBInfo",
         49,
         DISPATCH_METHOD,
         {Variant(u"b1")},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->getCDDBInfo(Bstr(u"b1")); },
         "updateCDDBInfo b1",
         Answer::Passed},
        {"addPlaylistItems",
         50,
         DISPATCH_METHOD,
         {Variant(LONG(10)), Variant(u"v2")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             // The items go in as a VARIANT but the result comes back as a BSTR, unlike
             // addPlaylistItem, which takes one LONG and returns a LONG.
             return u->addPlaylistItems(10, Variant(u"v2"), out.b());
         },
         "addPlaylistItems 10 v2 out",
         Answer::Passed},
        {"removePlaylistItems",
         51,
         DISPATCH_METHOD,
         {Variant(u"v1")},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removePlaylistItems(Variant(u"v1")); },
         "removePlaylistItems v1",
         Answer::Passed},
        {"getPKFromStrField",
         52,
         DISPATCH_METHOD,
         {Variant(u"b1"), Variant(u"b2"), Variant(u"b3"), Variant(u"b4")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             // Four BSTRs in a row have the same type, so the compiler can't catch a wrong order;
             // only the digits in b1 to b4 do. The temporary Bstr objects live until the whole
             // call has returned.
             return u->getPKFromStrField(Bstr(u"b1"), Bstr(u"b2"), Bstr(u"b3"), Bstr(u"b4"),
                                         out.l());
         },
         "getPKFromStrField b1 b2 b3 b4 out",
         Answer::Passed},
        {"getPKFromLongField",
         53,
         DISPATCH_METHOD,
         {Variant(u"b1"), Variant(u"b2"), Variant(LONG(30)), Variant(u"b4")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             // The number sits in third place, between the second and the last text, so it is 30
             // and the text after it is b4, not b3.
             return u->getPKFromLongField(Bstr(u"b1"), Bstr(u"b2"), 30, Bstr(u"b4"), out.l());
         },
         "getPKFromLongField b1 b2 30 b4 out",
         Answer::Passed},
        {"getStrFieldFromPK",
         54,
         DISPATCH_METHOD,
         {Variant(u"b1"), Variant(u"b2"), Variant(LONG(30)), Variant(u"b4")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getStrFieldFromPK(Bstr(u"b1"), Bstr(u"b2"), 30, Bstr(u"b4"), out.b());
         },
         "getStrFieldFromPK b1 b2 30 b4 out",
         Answer::Passed},
        {"getLongFieldFromPK",
         55,
         DISPATCH_METHOD,
         {Variant(u"b1"), Variant(u"b2"), Variant(LONG(30)), Variant(u"b4")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getLongFieldFromPK(Bstr(u"b1"), Bstr(u"b2"), 30, Bstr(u"b4"), out.l());
         },
         "getLongFieldFromPK b1 b2 30 b4 out",
         Answer::Passed},
        {"getLongQueryVal",
         56,
         DISPATCH_METHOD,
         {Variant(u"b1")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getLongQueryVal(Bstr(u"b1"), out.l());
         },
         "getLongQueryVal b1 out",
         Answer::Passed},
        {"getStringQueryVal",
         57,
         DISPATCH_METHOD,
         {Variant(u"b1")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getStringQueryVal(Bstr(u"b1"), out.b());
         },
         "getStringQueryVal b1 out",
         Answer::Passed},
        {"getSongIDsFromSongsTable",
         58,
         DISPATCH_METHOD,
         {Variant(u"b1")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getSongIDsFromSongsTable(Bstr(u"b1"), out.b());
         },
         "getSongIDsFromSongsTable b1 out",
         Answer::Passed},
        {"getFilePathForSong",
         59,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getFilePathForSong(10, out.b()); },
         "getFilePathForSong 10 out",
         Answer::Passed},
        {"getSourceForSong",
         60,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getSourceForSong(10, out.l()); },
         "getSourceForSong 10 out",
         Answer::Passed},
        {"getContentSourceFlagForSong",
         61,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getContentSourceFlagForSong(10, out.l());
         },
         "getContentSourceFlagForSong 10 out",
         Answer::Passed},
        {"getPlaylistPath",
         62,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getPlaylistPath(10, out.b()); },
         "getPlaylistPath 10 out",
         Answer::Passed},
        {"notifyMoniterFolderChange",
         63,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->notifyMoniterFolderChange(); },
         "changeMoniterFolder",
         Answer::Passed},
        {"addMusicItemForDeletion",
         64,
         DISPATCH_METHOD,
         {Variant(LONG(10)), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->addMusicItemForDeletion(10, 20); },
         "addMusicItemForDeletion 10 20",
         Answer::Passed},
        {"removeMusicItemsFromQ",
         65,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removeMusicItemsFromQ(); },
         "removeMusicItemsFromQ",
         Answer::Passed},
        {"getSongIDFromPath",
         66,
         DISPATCH_METHOD,
         {Variant(u"b1")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             // This row is AlwaysOk: when the manager answers with a failure the caller still gets
             // S_OK. The similar getMediaIDFromPath passes the failure on, so the two can't be
             // treated alike.
             return u->getSongIDFromPath(Bstr(u"b1"), out.l());
         },
         "getSongIDFromPath b1 out",
         Answer::AlwaysOk},
        {"updateMediaMetaData",
         67,
         DISPATCH_METHOD,
         {dispatchArg(), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->updateMediaMetaData(dispatchArg(), 20); },
         "updateMediaMetaData dispatch 20",
         Answer::Passed},
        {"addMediaItem",
         68,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(LONG(20)), Variant(LONG(30))},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->addMediaItem(Variant(u"v1"), 20, 30, out.l());
         },
         "addMediaItem v1 20 30 out",
         Answer::Passed},
        {"removeMediaItem",
         69,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removeMediaItem(Variant(u"v1"), 20); },
         "removeMediaItem v1 20",
         Answer::Passed},
        {"addSlideShow",
         70,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(LONG(20)), Variant(u"v3")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->addSlideShow(Variant(u"v1"), 20, Variant(u"v3"), out.l());
         },
         "addSlideShow v1 20 v3 out",
         Answer::Passed},
        {"removeSlideShow",
         71,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removeSlideShow(10); },
         "removeSlideShow 10",
         Answer::Passed},
        {"removeImageItems",
         72,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removeImageItems(Variant(u"v1"), 20); },
         "removeImageItems v1 20",
         Answer::Passed},
        {"getMediaIDsFromTable",
         73,
         DISPATCH_METHOD,
         {Variant(u"b1"), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getMediaIDsFromTable(Bstr(u"b1"), 20, out.b());
         },
         "getMediaIDsFromTable b1 20 out",
         Answer::Passed},
        {"getFilePathForImage",
         74,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getFilePathForImage(10, out.b()); },
         "getFilePathForImage 10 out",
         Answer::Passed},
        {"getSourceForImage",
         75,
         DISPATCH_METHOD,
         {Variant(LONG(10))},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getSourceForImage(10, out.l()); },
         "getSourceForImage 10 out",
         Answer::Passed},
        {"getMediaIDFromPath",
         76,
         DISPATCH_METHOD,
         {Variant(u"b1")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getMediaIDFromPath(Bstr(u"b1"), out.l());
         },
         "getMediaIDFromPath b1 out",
         Answer::Passed},
        {"createSlideshowFromRecordset",
         77,
         DISPATCH_METHOD,
         {dispatchArg(), Variant(u"b2"), Variant(LONG(30))},
         [](IPCContentUtils6_CE001* u, Outs&) {
             // An object argument has no position in its logged text; it appears as the word
             // "dispatch", and the b2 and 30 after it show that it came first.
             return u->createSlideshowFromRecordset(dispatchArg(), Bstr(u"b2"), 30);
         },
         "createSlideshowFromRecordset dispatch b2 30",
         Answer::Passed},
        {"renameSlideShow",
         78,
         DISPATCH_METHOD,
         {Variant(LONG(10)), Variant(u"v2")},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->renameSlideShow(10, Variant(u"v2")); },
         "renameSlideShow 10 v2",
         Answer::Passed},
        {"parseXML",
         79,
         DISPATCH_METHOD,
         {Variant(u"b1"), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->parseXML(Bstr(u"b1"), 20, out.v()); },
         "parseXML b1 20 out",
         Answer::Passed},
        {"getMp3PicPath",
         80,
         DISPATCH_METHOD,
         {Variant(u"b1")},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getMp3PicPath(Bstr(u"b1"), out.b());
         },
         "getMp3PicPath b1 out",
         Answer::Passed},
        {"getLyrics",
         81,
         DISPATCH_METHOD,
         {Variant(u"b1")},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getLyrics(Bstr(u"b1"), out.b()); },
         "getLyrics b1 out",
         Answer::Passed},
        {"attachMediaAsset",
         82,
         DISPATCH_METHOD,
         {Variant(u"b1"), Variant(LONG(20)), Variant(u"v3")},
         [](IPCContentUtils6_CE001* u, Outs&) {
             return u->attachMediaAsset(Bstr(u"b1"), 20, Variant(u"v3"));
         },
         "attachMediaAsset b1 20 v3",
         Answer::Passed},
        {"deleteMediaAssets",
         83,
         DISPATCH_METHOD,
         {Variant(u"v1")},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->deleteMediaAssets(Variant(u"v1")); },
         "deleteMediaAssets v1",
         Answer::Passed},
        {"appendMediaAssets",
         84,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(LONG(20)), Variant(u"b3"), Variant(LONG(40))},
         [](IPCContentUtils6_CE001* u, Outs&) {
             // The first text is a VARIANT and the third a BSTR, which is why the log reads v1 and
             // b3. Changing either parameter's type would change the letter.
             return u->appendMediaAssets(Variant(u"v1"), 20, Bstr(u"b3"), 40);
         },
         "appendMediaAssets v1 20 b3 40",
         Answer::Passed},
        {"updateAssetAttributes",
         85,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(LONG(20)), Variant(u"b3")},
         [](IPCContentUtils6_CE001* u, Outs&) {
             return u->updateAssetAttributes(Variant(u"v1"), 20, Bstr(u"b3"));
         },
         "updateAssetAttributes v1 20 b3",
         Answer::Passed},
        {"getSlideshowRecordset",
         86,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getSlideshowRecordset(out.v()); },
         "getSlideshowRecordset out",
         Answer::Passed},
        {"appendMediaAssetsFromSlideshow",
         87,
         DISPATCH_METHOD,
         {Variant(u"v1"), Variant(u"b2"), Variant(LONG(30))},
         [](IPCContentUtils6_CE001* u, Outs&) {
             return u->appendMediaAssetsFromSlideshow(Variant(u"v1"), Bstr(u"b2"), 30);
         },
         "appendMediaAssetsFromSlideshow v1 b2 30",
         Answer::Passed},
        {"getPCCrawlStatus",
         88,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getPCCrawlStatus(out.l()); },
         "getPCCrawlStatus out",
         Answer::Passed},
        {"getPDCrawlStatus",
         89,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs& out) { return u->getPDCrawlStatus(out.l()); },
         "getPDCrawlStatus out",
         Answer::Passed},
        {"stopLocalCrawlThread",
         90,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->stopLocalCrawlThread(); },
         "stopLocalCrawlThread",
         Answer::Passed},
        {"createEmptySlideshow",
         91,
         DISPATCH_METHOD,
         {Variant(u"b1"), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->createEmptySlideshow(Bstr(u"b1"), 20); },
         "createEmptySlideshow b1 20",
         Answer::Passed},
        {"getSlideShowIDFromPath",
         92,
         DISPATCH_METHOD,
         {Variant(u"b1"), Variant(LONG(20))},
         [](IPCContentUtils6_CE001* u, Outs& out) {
             return u->getSlideShowIDFromPath(Bstr(u"b1"), 20, out.l());
         },
         "getSlideShowIDFromPath b1 20 out",
         Answer::Passed},
        {"addMediaItemForDeletion",
         93,
         DISPATCH_METHOD,
         {Variant(LONG(10)), Variant(LONG(20)), Variant(LONG(30))},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->addMediaItemForDeletion(10, 20, 30); },
         "addMediaItemForDeletion 10 20 30",
         Answer::Passed},
        {"removeMediaItemsFromQ",
         94,
         DISPATCH_METHOD,
         {},
         [](IPCContentUtils6_CE001* u, Outs&) { return u->removeMediaItemsFromQ(); },
         "removeMediaItemsFromQ",
         Answer::Passed},
    };
    return rows;
}

// Gives each test a new object under test and a new recording manager, with no manager attached at
// the start. A test attaches one when it needs it and detaches it with setContentManager(nullptr)
// before it ends, so the object lets go of the manager while COM is still initialized.
class ContentUtils : public catalogtest::CatalogFolder {
  protected:
    ContentUtils() : CatalogFolder("desk_utils_") {}
    // The base fixture is set up first here and torn down last in TearDown, so everything this
    // class creates lives inside the base's lifetime.
    void SetUp() override {
        CatalogFolder::SetUp();
        // Moves the per-user cache folder into the test's own folder, so that a run doesn't touch
        // the cache of the account it runs under. The final 1 replaces a value that is already
        // set.
        setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        CoInitialize(nullptr);
        // Fatal assertions, because the test bodies use both pointers without a check. If one
        // fails in SetUp, GoogleTest skips the test body but still runs TearDown, which therefore
        // has to cope with pointers that were never filled.
        ASSERT_EQ(talmo::com::createObject<CPCContentUtils>(utils_), S_OK);
        ASSERT_EQ(talmo::com::createObject<RecordingManager>(manager_), S_OK);
    }
    void TearDown() override {
        // Both references are dropped by hand before CoUninitialize. Left to the members'
        // destructors, the release would come after COM has been shut down.
        utils_ = nullptr;
        manager_ = nullptr;
        // Some tests map drives through this variable. Clearing it here keeps one test's drive
        // letters from being seen by the next, and does nothing when the variable was not set.
        unsetenv("TALMO_DRIVES");
        CoUninitialize();
        CatalogFolder::TearDown();
    }
    // Gives the interface rather than the class, so that calls made through it take the route a
    // COM client takes. Calls that are about the class itself, such as setContentManager, go
    // through utils_.
    IPCContentUtils6_CE001* utils() { return utils_.get(); }
    // The test for empty is needed because back() on an empty vector is undefined. The empty
    // string it yields instead matches no row of the table, so a call that never arrived shows up
    // as a failed comparison.
    std::string lastCall() const { return manager_->calls.empty() ? "" : manager_->calls.back(); }

    ComPtr<talmo::com::Object<CPCContentUtils>> utils_;
    ComPtr<talmo::com::Object<RecordingManager>> manager_;
};

// Takes each row through three states: no manager, a manager that answers S_OK and then a failure
// through the vtable, and last the same failure through Invoke. The code and the logged line are
// checked against the row, so both doors have to behave the same.
TEST_F(ContentUtils, EveryForwarderThroughTheVtableAndInvoke) {
    // A failure code, since its top bit is set, that differs from E_FAIL. That difference matters:
    // E_FAIL is what the object answers by itself without a manager, so only another code proves
    // that the manager's answer came through.
    constexpr HRESULT kAnswer = static_cast<HRESULT>(0x80040123);
    IDispatch* disp = utils();
    for (const Forwarded& row : forwardedMembers()) {
        SCOPED_TRACE(row.member);
        // Used for the Invoke call further down, where the manager is still set to kAnswer. A
        // Passed row must then give kAnswer and an AlwaysOk row S_OK.
        const HRESULT expected = row.answer == Answer::AlwaysOk ? S_OK : kAnswer;

        // No manager: E_FAIL, or S_OK for the members that always answer S_OK.
        utils_->setContentManager(nullptr);
        Outs outs;
        EXPECT_EQ(row.call(utils(), outs), row.answer == Answer::AlwaysOk ? S_OK : E_FAIL);

        utils_->setContentManager(manager_.get());
        // S_OK alone would not tell a passed answer from a fixed one, since both kinds of row
        // return it. The second round with kAnswer separates them. It has to come last, because
        // the Invoke check relies on the failure still being set.
        for (HRESULT answer : {S_OK, kAnswer}) {
            manager_->answer = answer;
            // The log is emptied before each call so that the size check below means exactly one
            // call per request; a member that asked the manager twice would fail there.
            manager_->calls.clear();
            Outs vtableOuts;
            EXPECT_EQ(row.call(utils(), vtableOuts),
                      row.answer == Answer::AlwaysOk ? S_OK : answer);
            EXPECT_EQ(lastCall(), row.recorded);
            EXPECT_EQ(manager_->calls.size(), 1u);
        }
        // Emptied again, as the vtable rounds have just logged the same text. Otherwise an Invoke
        // that never reached the manager would still find the expected line.
        manager_->calls.clear();
        Variant result;
        // The HRESULT of Invoke is the member's own code: a failing member gives kAnswer here, not
        // a general dispatch error. Every row gets a result VARIANT, also those whose member
        // returns nothing.
        EXPECT_EQ(talmo::com::invoke(disp, row.id, row.flags, &result,
                                     std::span<const Variant>(row.args)),
                  expected);
        EXPECT_EQ(lastCall(), row.recorded);
        manager_->answer = S_OK;
    }
    utils_->setContentManager(nullptr);
}

// The members answered here, through the vtable and through Invoke, never reaching the manager:
// the six script callback lists (cookies from 1 in each list), the gated hand-off before the
// user interface is loaded, and the file and folder members.
TEST_F(ContentUtils, LocalMembersThroughTheVtableAndInvoke) {
    // The recorder is attached although no call should reach it. Only then do the empty-log checks
    // in this test prove that these members are answered by the object itself.
    utils_->setContentManager(manager_.get());
    IPCContentUtils6_CE001* u = utils();
    using Advise = HRESULT (IPCContentUtils6_CE001::*)(VARIANT, LONG*);
    using Unadvise = HRESULT (IPCContentUtils6_CE001::*)(LONG);
    // One callback list with its two DISPIDs and its two interface members. The ids have to be
    // written out, because unadvise doesn't simply follow advise: 3 goes with 6 and 4 with 5.
    struct List {
        DISPID advise, unadvise;
        // A pointer to a virtual member still calls through the vtable, so the loop can test all
        // the lists with the same code and yet use that route.
        Advise viaVtable;
        Unadvise unadviseViaVtable;
    } lists[] = {
        {3, 6, &IPCContentUtils6_CE001::adviseOnLocalCrawlStatus,
         &IPCContentUtils6_CE001::unadviseOnLocalCrawlStatus},
        {4, 5, &IPCContentUtils6_CE001::adviseOnLocalCrawlDone,
         &IPCContentUtils6_CE001::unadviseOnLocalCrawlDone},
        {11, 14, &IPCContentUtils6_CE001::adviseOnPortableCrawlStatus,
         &IPCContentUtils6_CE001::unadviseOnPortableCrawlStatus},
        {12, 13, &IPCContentUtils6_CE001::adviseOnPortableCrawlDone,
         &IPCContentUtils6_CE001::unadviseOnPortableCrawlDone},
        {18, 19, &IPCContentUtils6_CE001::adviseOnContentChanged,
         &IPCContentUtils6_CE001::unadviseOnContentChanged},
        {29, 30, &IPCContentUtils6_CE001::adviseOnInterProcessSongIDs,
         &IPCContentUtils6_CE001::unadviseOnInterProcessSongIDs},
    };
    // All lists belong to the same object, yet each must hand out cookie 1 first. A counter shared
    // between the lists would give 3 for the first callback of the second list.
    for (const List& l : lists) {
        SCOPED_TRACE(l.advise);
        LONG cookie = 0;
        EXPECT_EQ((u->*l.viaVtable)(dispatchArg(), &cookie), S_OK);
        EXPECT_EQ(cookie, 1);
        Variant second;
        // The second callback joins the same list through Invoke, so its cookie is 2, delivered in
        // the result VARIANT since an Invoke caller has no LONG pointer to pass.
        EXPECT_EQ(talmo::com::callMethod(u, l.advise, &second, dispatchArg()), S_OK);
        EXPECT_EQ(second.toString(), u"2");
        // The doors are crossed on purpose: cookie 1 came from the vtable and is removed through
        // Invoke, cookie 2 came from Invoke and is removed through the vtable. This works only if
        // both reach the same list.
        EXPECT_EQ(talmo::com::callMethod(u, l.unadvise, nullptr, LONG(1)), S_OK);
        EXPECT_EQ((u->*l.unadviseViaVtable)(2), S_OK);
        // A number can't be called back, so advising with one is refused with E_INVALIDARG and not
        // stored.
        EXPECT_EQ(talmo::com::callMethod(u, l.advise, &second, LONG(4)), E_INVALIDARG);
    }
    // Before the user interface is loaded a command waits, through either door.
    EXPECT_EQ(u->interProcessData(Variant(u"C:\\a.mp3")), S_OK);
    EXPECT_EQ(talmo::com::callMethod(u, 17, nullptr, Variant(u"C:\\b.mp3")), S_OK);
    // S_OK above means only that the command was accepted. The log has not been cleared in this
    // test, so this also covers the callback lists.
    EXPECT_TRUE(manager_->calls.empty());

    // The folder lister and the file members through Invoke (the vtable is used above).
    std::filesystem::create_directories(dir_ + "/drive/Music/Sub");
    // The form is drive letter, "=", host folder, ":" and kind of drive. F:\Music\Sub thus stands
    // for the folder drive/Music/Sub created just above.
    setenv("TALMO_DRIVES", ("F=" + dir_ + "/drive:fixed").c_str(), 1);
    // Both plug-in lists need an entry before the folder lister gives anything, which the test of
    // one folder shows in detail.
    setText(std::u16string(catalogtest::kRoot) + u"\\Plugins\\Decode\\.mp3", u"Reclaim", u"x");
    setText(std::u16string(catalogtest::kRoot) + u"\\Plugins\\MetaDataRW\\.mp3", u"Current", u"x");
    Variant result;
    // The arguments are folder, recursive flag and subfolder flag. The only item is the subfolder,
    // written with a closing backslash and with no "*" after it, as that character stands between
    // items only.
    EXPECT_EQ(talmo::com::callMethod(u, 33, &result, Variant(u"F:\\Music\\"), LONG(1), LONG(1)),
              S_OK);
    EXPECT_EQ(result.toString(), u"F:\\Music\\Sub\\");
    EXPECT_EQ(talmo::com::callMethod(u, 44, &result, Variant(u"F:\\Music\\Sub")), S_OK);
    EXPECT_EQ(result.toString(), u"1");
    // The only dot is in the folder name a.b. The last component, file, has no extension, so the
    // path must come back whole and not cut to C:\a.
    EXPECT_EQ(talmo::com::callMethod(u, 46, &result, Variant(u"C:\\a.b\\file")), S_OK);
    EXPECT_EQ(result.toString(), u"C:\\a.b\\file");
    EXPECT_TRUE(manager_->calls.empty());
    utils_->setContentManager(nullptr);
}

// Wrongly typed arguments are refused before anything else, also with no manager attached.
TEST_F(ContentUtils, TypeErrorsComeBeforeTheManagerTest) {
    // Each case has one argument of the wrong type and the code that must come back. The code
    // depends on what was expected: a missing text gives E_INVALIDARG, a missing object gives
    // E_FAIL.
    struct Case {
        const char* what;
        DISPID id;
        std::vector<Variant> args;
        HRESULT result;
    } cases[] = {
        {"crawlLocalDrive", 1, {Variant(LONG(1)), Variant(u"mp3"), Variant(LONG(0))}, E_INVALIDARG},
        {"crawlLocalDrive formats",
         1,
         {Variant(u"C:\\"), Variant(LONG(1)), Variant(LONG(0))},
         E_INVALIDARG},
        {"updateSongMetaData", 8, {Variant(u"x")}, E_FAIL},
        {"crawlPortable", 9, {Variant(u"E:\\"), Variant(LONG(2))}, E_INVALIDARG},
        {"crawlDataCD", 48, {Variant(LONG(1)), Variant(u"mp3"), Variant(LONG(0))}, E_INVALIDARG},
        {"updateMediaMetaData", 67, {Variant(LONG(1)), Variant(LONG(0))}, E_FAIL},
        {"createSlideshowFromRecordset",
         77,
         {Variant(u"x"), Variant(u"p"), Variant(LONG(0))},
         E_FAIL},
        {"renameSlideShow", 78, {Variant(LONG(3)), Variant(LONG(4))}, E_INVALIDARG},
    };
    // Both passes are needed. Alone, E_INVALIDARG in place of the E_FAIL for a missing manager
    // shows that types are tested first. Attached, the manager would answer S_OK, so an E_FAIL can
    // come only from the type test.
    for (bool attached : {false, true}) {
        utils_->setContentManager(attached ? manager_.get() : nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (attached ? " attached" : " alone"));
            Variant result;
            EXPECT_EQ(talmo::com::invoke(utils(), c.id, DISPATCH_METHOD, &result,
                                         std::span<const Variant>(c.args)),
                      c.result);
        }
        // The song-ID holder takes objects only. It refuses a number with E_FAIL, with or without
        // a manager.
        EXPECT_EQ(utils()->put_addSongIDsToPL(Variant(LONG(1))), E_FAIL);
    }
    // The second pass ran with the recorder attached, so an empty log shows that a refused call
    // stops before the manager.
    EXPECT_TRUE(manager_->calls.empty());
    utils_->setContentManager(nullptr);
}

// Covers members that do more than pass a call on: they change the manager's answer, keep a value
// of their own, or work on paths without the manager.
TEST_F(ContentUtils, MembersAnsweredHere) {
    // Starts at -1 so that the 0 checked below must have been written by the call.
    LONG count = -1;
    // Unlike the plain forwarders, which give E_FAIL without a manager, this one reports success
    // and a count of 0. A caller can't tell "no manager" from "no records" here.
    EXPECT_EQ(utils_->getDeviceDBRecordCount(&count), S_OK);  // no manager
    EXPECT_EQ(count, 0);
    utils_->setContentManager(manager_.get());
    EXPECT_EQ(utils_->getDeviceDBRecordCount(&count), S_OK);
    // 42 is what the recording manager writes to the out pointer, so the count comes from the
    // manager and not from the default of 0.
    EXPECT_EQ(count, 42);
    EXPECT_EQ(lastCall(), "getDeviceDBRecordCount out");

    // MusicDBFullPath: the manager's text as VT_BSTR; a failure leaves the VARIANT empty.
    Variant path;
    // DISPID 7 is read as a property; the text "answer" is the one the recording manager supplies
    // for a BSTR result.
    EXPECT_EQ(talmo::com::getProperty(utils(), 7, &path), S_OK);
    EXPECT_EQ(path.vt, VT_BSTR);
    EXPECT_EQ(path.toString(), u"answer");
    // A code other than E_FAIL is chosen on purpose: the call below gives E_FAIL all the same, so
    // this member replaces the manager's code and does not pass it on.
    manager_->answer = E_UNEXPECTED;
    // Starts with a text so that VT_EMPTY afterwards proves that the member cleared the old value
    // even though it failed.
    Variant failed(u"old");
    EXPECT_EQ(utils()->get_MusicDBFullPath(&failed), E_FAIL);
    EXPECT_EQ(failed.vt, VT_EMPTY);
    manager_->answer = S_OK;

    // The song-ID holder keeps one dispatch object.
    Variant held;
    // Before anything is stored the type is already VT_DISPATCH, with a null pointer inside. A
    // reader has to test the pointer; testing the type is not enough.
    EXPECT_EQ(utils()->get_addSongIDsToPL(&held), S_OK);
    EXPECT_EQ(held.vt, VT_DISPATCH);
    EXPECT_EQ(held.pdispVal, nullptr);
    const Variant object = dispatchArg();
    EXPECT_EQ(talmo::com::putProperty(utils(), 34, object), S_OK);
    EXPECT_EQ(talmo::com::getProperty(utils(), 34, &held), S_OK);
    // COM promises a stable pointer only for IUnknown, so two interface pointers to one object may
    // differ. The helper is used to compare objects, not addresses.
    EXPECT_TRUE(talmo::com::isSameObject(held.pdispVal, object.pdispVal));

    // File names: the extension of the last component only.
    struct Name {
        // The two expected parts always join to the path again: "C:\Music\a.tar" and ".gz" make
        // "C:\Music\a.tar.gz". The extension keeps its dot and its case, and only the last dot of
        // the last component counts.
        const char16_t* path;
        const char16_t* extension;
        const char16_t* truncated;
    } names[] = {
        {u"C:\\a.b\\file", u"", u"C:\\a.b\\file"},
        {u"C:\\Music\\song.MP3", u".MP3", u"C:\\Music\\song"},
        {u"C:\\Music\\a.tar.gz", u".gz", u"C:\\Music\\a.tar"},
        {u"", u"", u""},
    };
    for (const Name& n : names) {
        Variant extension, truncated;
        // The extension is read through Invoke and the shortened name through the vtable, so one
        // pass over the names covers both members.
        EXPECT_EQ(talmo::com::callMethod(utils(), 45, &extension, Variant(n.path)), S_OK);
        EXPECT_EQ(utils()->fileTruncateExt(Variant(n.path), truncated.put()), S_OK);
        EXPECT_EQ(extension.toString(), n.extension);
        EXPECT_EQ(truncated.toString(), n.truncated);
    }

    // checkFile: files and folders exist; a number names nothing; never an error.
    std::filesystem::create_directories(dir_ + "/drive/Music");
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before checkFile looks for it.
    std::ofstream(dir_ + "/drive/Music/a.mp3") << "x";
    setenv("TALMO_DRIVES", ("F=" + dir_ + "/drive:fixed").c_str(), 1);
    struct Check {
        // Held as a Variant and not as text so that a row can also carry a number.
        Variant path;
        LONG exists;
    } checks[] = {{Variant(u"F:\\Music"), 1},
                  {Variant(u"F:\\Music\\a.mp3"), 1},
                  {Variant(u"F:\\Music\\b.mp3"), 0},
                  {Variant(LONG(5)), 0}};
    for (const Check& c : checks) {
        // 7 is neither of the two possible answers, so a result of 0 must have been written by the
        // call and can't be left over.
        LONG exists = 7;
        EXPECT_EQ(utils()->checkFile(c.path, &exists), S_OK);
        EXPECT_EQ(exists, c.exists);
    }
    utils_->setContentManager(nullptr);
}

// One folder of a test drive listed as find lists it.
TEST_F(ContentUtils, MediaFilesOfOneFolder) {
    namespace fs = std::filesystem;
    const std::string music = dir_ + "/drive/Music";
    // "deep/er" makes a nested pair. Only deep may appear in the listing below; er would show that
    // the lister went down a level.
    for (const char* sub : {"Rock", "Jazz", "deep/er"})
        fs::create_directories(music + "/" + sub);
    // A mix of names: extensions in capitals, one not registered, one plain text, a name without
    // an extension, and a file inside Rock that must stay out. That last one needs the Rock
    // folder, so the folders are created first.
    for (const char* file : {"SONG.MP3", "b.wma", "c.Jpg", "notes.txt", "noext", "Rock/in.mp3"})
        std::ofstream(music + "/" + file) << "x";
    setenv("TALMO_DRIVES", ("C=" + dir_ + "/drive:fixed").c_str(), 1);
    const std::u16string plugins = std::u16string(catalogtest::kRoot) + u"\\Plugins\\";
    // Calls the lister and splits its text at "*", a character Windows doesn't allow in file
    // names. "C:\Music\b.wma*C:\Music\SONG.MP3" becomes two items. The set makes the order of the
    // listing irrelevant, and an empty answer gives an empty set.
    auto list = [&](const char16_t* folder, LONG recursive, LONG subDirs) {
        Variant out;
        EXPECT_EQ(utils()->getMediaFilesFromDir(Variant(folder), recursive, subDirs, out.put()),
                  S_OK);
        std::set<std::string> items;
        std::stringstream text(talmo::toUtf8(out.toString()));
        for (std::string item; std::getline(text, item, '*');)
            items.insert(item);
        return items;
    };
    // Without both plug-in lists nothing is listed.
    setText(plugins + u"Decode\\.mp3", u"Reclaim", u"false");
    // Only the Decode list has an entry at this point. SONG.MP3 matches it, but the MetaDataRW
    // list is still empty, so nothing comes back.
    EXPECT_TRUE(list(u"C:\\Music\\", 0, 0).empty());
    // Registered in capitals while the file is b.wma; SONG.MP3 and .mp3 differ the other way
    // round. The extension .wma is in this list only, and b.wma is still expected, so a file need
    // not match both lists.
    setText(plugins + u"MetaDataRW\\.WMA", u"Current", u"x");
    setText(plugins + u"MetaDataRW\\.mp3", u"Current", u"x");

    // The files: those find sees at this level with a registered extension in any case.
    std::set<std::string> expected;
    // The command's whole output is one string, so this outer loop runs once; the lines are
    // separated inside it.
    for (const std::string& line :
         {talmo::testkit::run("cd '" + music +
                              "' && find . -maxdepth 1 -type f -iname '*.mp3' "
                              "-o -maxdepth 1 -type f -iname '*.wma'")}) {
        std::stringstream lines(line);
        // find prints names as "./b.wma". Dropping the first two characters and adding the Windows
        // folder gives "C:\Music\b.wma", the form the lister uses. The length test keeps substr
        // from making an item out of an empty name.
        for (std::string name; std::getline(lines, name);)
            if (name.size() > 2) expected.insert("C:\\Music\\" + name.substr(2));
    }
    // Guards the comparison itself: if find failed and printed nothing, two empty sets would be
    // equal. The two files are SONG.MP3 and b.wma.
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(list(u"C:\\Music\\", 0, 0), expected);
    EXPECT_EQ(list(u"C:\\Music\\", 1, 0), expected);  // never descends
    // With the last flag set the answer holds folders in place of files, each with a closing
    // backslash, and just those directly inside Music.
    EXPECT_EQ(
        list(u"C:\\Music\\", 0, 1),
        (std::set<std::string>{"C:\\Music\\Jazz\\", "C:\\Music\\Rock\\", "C:\\Music\\deep\\"}));
    EXPECT_TRUE(list(u"C:\\Music", 0, 0).empty());  // "C:\Music*.*" names nothing inside
    // A folder that doesn't exist is no error: the helper also checks for S_OK, and the list is
    // simply empty.
    EXPECT_TRUE(list(u"C:\\Missing\\", 0, 1).empty());
}

// With the real content manager the SQL pass-through is read-only and the database path names
// the file sqlite3 opens.
TEST_F(ContentUtils, WithTheRealContentManager) {
    // Registers the servers before CoCreateInstance below looks up the manager's class. Each
    // module is loaded only to call its registration function and is then released.
    for (const char16_t* module : {u"CatalogKeeper", u"DiscTitleTagger", u"PlugWatcher"}) {
        HMODULE m = LoadLibraryW(module);
        ASSERT_NE(m, nullptr);
        // GetProcAddress gives a pointer without the real signature, so it is cast to that of
        // DllRegisterServer: no arguments, HRESULT result. The pointer is valid only while the
        // module is loaded, so FreeLibrary comes after the call.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(m);
    }
    {
        // The block ends this pointer's reference once the manager is attached. The calls that
        // follow depend on the reference the object holds, as in real use, where the creator may
        // be gone.
        ComPtr<IPCContentMgr6_CE001> manager;
        ASSERT_EQ(CoCreateInstance(CLSID_PCContentMgr6_CE001, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IPCContentMgr6_CE001, manager.putVoid()),
                  S_OK);
        utils_->setContentManager(manager.get());
    }
    Variant path;
    ASSERT_EQ(utils()->get_MusicDBFullPath(&path), S_OK);
    ASSERT_EQ(path.vt, VT_BSTR);
    // The member answers with a Windows-style path; it has to be turned into a host path before
    // sqlite3 or the file system can use it.
    const std::string file = talmo::com::nativePath(path.toString());
    // Compares the files themselves and not the spelling of the paths, so a link or a different
    // way of writing the same path still passes.
    EXPECT_TRUE(std::filesystem::equivalent(file, dbFile_));

    // Ends right after the source type so that each use can add its own file path, an empty
    // external ID and the closing bracket.
    const std::string insert =
        "INSERT INTO Songs (ArtistID, AlbumID, GenreID, TitleID, ArtistOrder, AlbumOrder, "
        "GenreOrder, TitleOrder, SourceTypeEnum, FilePath, ExternalSongID) VALUES (0, 0, 0, 0, "
        "0, 0, 0, 0, 1, ";
    // sqlite3 receives two statements as separate arguments. Error text is sent to the same
    // output, so any complaint breaks the comparison with the empty string. Inside the shell's
    // double quotes a backslash before a letter stays as it is, so the stored paths are C:\a.mp3
    // and C:\b.mp3.
    ASSERT_EQ(talmo::testkit::run("sqlite3 '" + file + "' \"" + insert + "'C:\\a.mp3', '') \" \"" +
                                  insert + "'C:\\b.mp3', '')\" 2>&1"),
              "");
    LONG count = -1;
    EXPECT_EQ(utils()->getLongQueryVal(Bstr(u"SELECT COUNT(*) FROM Songs"), &count), S_OK);
    // The same query is put to the object and to the database from outside. The added newline
    // matches the one that ends the command's output.
    EXPECT_EQ(std::to_string(count) + "\n", sql("SELECT COUNT(*) FROM Songs"));
    // Fixes the number as well, since the two sides would also agree if both found an empty table.
    EXPECT_EQ(count, 2);
    LONG untouched = 0;
    // A statement that would change data is refused with E_FAIL. The count taken from outside
    // afterwards is still 2, which shows that the rows were not deleted before the refusal.
    EXPECT_EQ(utils()->getLongQueryVal(Bstr(u"DELETE FROM Songs"), &untouched), E_FAIL);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM Songs"), "2\n");
    // Gives up the reference to the real manager while COM is still initialized, ahead of the
    // clean-up in TearDown.
    utils_->setContentManager(nullptr);
}

}  // namespace
