// The application control's public interfaces (QsDeskView): the control IPCAppCtrl6_CE001 and the
// child objects it hands out, in their vtable order (callers reach them by position), with their
// dispatch tables and identities. The main program includes this header.
//
//   ComPtr<IPCAppCtrl6_CE001> ctrl;
//   CoCreateInstance(CLSID_PCAppCtrl6_CE001, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(...));
//   ctrl->get_ContentUtils(&utils);        // IDispatch of IPCContentUtils6_CE001
#pragma once

#include "win/com.h"
#include "win/comserver.h"

// Sets out the COM contract through which a host page or program drives the player application. A
// call arrives through an interface's vtable or late bound through IDispatch, where the dispatch
// table turns a name into an id and the id into the same member. Interface, IID and table
// therefore change together. Control starts at the application control, whose getters hand out
// child objects as plain IDispatch for the caller to query further. Answers come back in
// out-parameters. Longer work is reported through callbacks held under a cookie, or through the
// event ids near the end.
struct IPCAppCtrl6_CE001 : IDispatch {
    // The child comes back as IDispatch, so a C++ caller still has to query it for a typed
    // interface before using vtable members. By COM's rule the pointer carries a reference that
    // the caller releases. get_CDWriter, get_CommMgrCtrl and get_ContentSync further down have the
    // same shape.
    virtual HRESULT get_Player(IDispatch** pVal) = 0;                                      // 1
    virtual HRESULT get_Recorder(IDispatch** pVal) = 0;                                    // 2
    virtual HRESULT get_Portable(IDispatch** pVal) = 0;                                    // 3
    virtual HRESULT get_Preferences(IDispatch** pVal) = 0;                                 // 4
    virtual HRESULT get_ContentUtils(IDispatch** pVal) = 0;                                // 5
    virtual HRESULT get_Equalizer(IDispatch** pVal) = 0;                                   // 6
    // IPCContentUtils6_CE001 declares cdArrived, cdRemoved and interProcessData with these same
    // signatures but under ids 15 to 17 instead of 7 to 9. An id looked up on one object must not
    // be used on the other: id 7 there is the MusicDBFullPath property.
    virtual HRESULT cdArrived(VARIANT driveLetter) = 0;                                    // 7
    virtual HRESULT cdRemoved(VARIANT driveLetter) = 0;                                    // 8
    virtual HRESULT interProcessData(VARIANT commandParams) = 0;                           // 9
    // The trailing numbers are dispatch ids, not vtable positions. A readable and writable
    // property takes two vtable slots but one id, and the propGet or propPut entry is chosen by
    // the kind of access the Invoke call asks for.
    virtual HRESULT get_cacheRecordSet(VARIANT* pVal) = 0;                                 // 10
    // From this setter on, position and id part company: it is the interface's 11th own method
    // with id 10, and get_CDWriter after it is the 12th with id 11. Removing a setter would shift
    // the slot of each method below it even though no id changed.
    virtual HRESULT put_cacheRecordSet(VARIANT value) = 0;                                 // 10
    virtual HRESULT get_CDWriter(IDispatch** pVal) = 0;                                    // 11
    virtual HRESULT uiLoaded() = 0;                                                        // 12
    // The value travels as a VARIANT, so the caller looks at its type tag before using the
    // content. An interface pointer found inside is queried for IPicture, declared near the end of
    // this header, to reach the bitmap and its size.
    virtual HRESULT get_bkgPicture(VARIANT* pVal) = 0;                                     // 13
    virtual HRESULT put_bkgPicture(VARIANT value) = 0;                                     // 13
    // Path text is returned in a VARIANT here, while get_imagePath uses a BSTR. The two are
    // released differently: VariantClear for this one, SysFreeString for the other. Pass in an
    // empty VARIANT, because an out-parameter is overwritten without its former content being
    // freed.
    virtual HRESULT get_AppDir(VARIANT* pVal) = 0;                                         // 14
    virtual HRESULT get_CommMgrCtrl(IDispatch** pVal) = 0;                                 // 15
    virtual HRESULT get_CommMgrSessionID(LONG* pVal) = 0;                                  // 16
    // Registers a callback and hands back a cookie, the caller's sole handle on the registration.
    // Keep it until the matching unadvise call; without it there is no way through this interface
    // to name that one callback again. The VARIANT type does not tell the compiler whether the
    // argument can be called.
    virtual HRESULT adviseOnDlgDestJavaScript(VARIANT callbackFn, LONG* cookie) = 0;       // 17
    // Expects the cookie that adviseOnDlgDestJavaScript returned. Cookies are plain LONGs for
    // every event here, so one from a different advise method compiles just as well and has to be
    // kept apart by the caller.
    virtual HRESULT unadviseOnDlgDestJavaScript(LONG cookie) = 0;                          // 18
    // The three parameters are inputs, so the caller reports an outcome to the control here
    // instead of asking for one. The string stays the caller's, and the HRESULT is the only
    // answer.
    virtual HRESULT onDlgDestDone(LONG result, LONG destType, BSTR destPath) = 0;          // 19
    virtual HRESULT getDisplayString(LONG strID, VARIANT* str) = 0;                        // 20
    virtual HRESULT onWindowClosed(BSTR windowId) = 0;                                     // 21
    // Its counterpart is called unadviseOnWindowClosed, without the JavaScript ending that the
    // other unadvise methods of this interface carry. A script that builds the name by putting
    // "un" in front of this one asks for a name the dispatch table does not hold.
    virtual HRESULT adviseOnWindowClosedJavaScript(VARIANT callbackFn, LONG* cookie) = 0;  // 22
    virtual HRESULT unadviseOnWindowClosed(LONG cookie) = 0;                               // 23
    // A plain LONG property under id 24. The getter writes through a pointer the caller supplies,
    // so there is nothing to free afterwards, unlike the BSTR and VARIANT properties around it.
    virtual HRESULT get_dlgDestParams(LONG* pVal) = 0;                                     // 24
    virtual HRESULT put_dlgDestParams(LONG value) = 0;                                     // 24
    virtual HRESULT editBusySongIDList(VARIANT songids, LONG editmode) = 0;                // 25
    // Although it starts with "get", the table lists this as a method. Members spelled with get_
    // are entered as properties, those spelled with get alone as methods, and a late-bound caller
    // has to ask for the matching kind of access.
    virtual HRESULT getBusySongIDList(VARIANT* pVal) = 0;                                  // 26
    virtual HRESULT onDelete(LONG topermDel) = 0;                                          // 27
    virtual HRESULT adviseOnDeleteJavaScript(VARIANT callbackFn, LONG* cookie) = 0;        // 28
    virtual HRESULT unadviseOnDeleteJavaScript(LONG cookie) = 0;                           // 29
    // The ids skip 30 here and later 34 and 45 to 50, while the vtable has no holes. Closing a gap
    // by renumbering would break callers that have the ids built in, since they never look the
    // names up again.
    virtual HRESULT initBusyCursor() = 0;                                                  // 31
    // Neither this nor initBusyCursor takes or returns a token, so nothing in a call ties an end
    // to a particular start. A caller that starts the cursor has to see to it that the end call is
    // reached on its error paths too.
    virtual HRESULT endBusyCursor() = 0;                                                   // 32
    // A list of ids fits one property because the VARIANT can carry an array or a string. Reader
    // and writer have to agree on which it is, as the signature does not fix the form.
    virtual HRESULT get_shuffleSongIDs(VARIANT* pVal) = 0;                                 // 33
    virtual HRESULT put_shuffleSongIDs(VARIANT value) = 0;                                 // 33
    virtual HRESULT invokeVersionDlg() = 0;                                                // 35
    virtual HRESULT invokePortableSplashScreenDlg() = 0;                                   // 36
    // The font arrives as IDispatch, but IFont below derives from IUnknown directly. The callee
    // can reach the font handle only by querying pFont for IFont, so an object that does not
    // answer to that IID gives it no font to measure.
    virtual HRESULT getHeadingHeight(IDispatch* pFont, LONG* height) = 0;                  // 37
    // Two answers come back: the HRESULT says whether the question could be settled, and readOnly
    // holds the reply. Look at the HRESULT first, because a zero left in the variable by the
    // caller would otherwise pass for "not read-only".
    virtual HRESULT isLocalDirReadOnly(VARIANT path, LONG* readOnly) = 0;                  // 38
    virtual HRESULT get_playingSongID(LONG* pVal) = 0;                                     // 39
    virtual HRESULT put_playingSongID(LONG value) = 0;                                     // 39
    // Objects are filed under a caller-chosen name, which is why this is a method with a string
    // argument and not a property. A pointer handed out carries a reference for the caller to
    // release.
    virtual HRESULT getDragSourceObj(BSTR name, IDispatch** pDragSource) = 0;              // 40
    // The pointer is an input, so the caller keeps its own reference and still releases it. By
    // COM's rule an implementation that holds on to the object beyond the call takes a reference
    // of its own.
    virtual HRESULT setDragSourceObj(BSTR name, IDispatch* pDragSource) = 0;               // 41
    // Reading gives the caller a string to free with SysFreeString. With the setter the string
    // remains the caller's and is freed by the caller after the call.
    virtual HRESULT get_playStatus(BSTR* pVal) = 0;                                        // 42
    virtual HRESULT put_playStatus(BSTR value) = 0;                                        // 42
    // The result is a ULONG, whereas most numeric results in this interface are LONG. The two are
    // distinct types, so the variable whose address is passed has to be declared as ULONG.
    virtual HRESULT checkDiscType(VARIANT driveLetter, ULONG* disctype) = 0;               // 43
    // Returns the letter as a BSTR, while cdArrived, cdRemoved and checkDiscType take theirs as a
    // VARIANT. To pass the result on, wrap it in a VARIANT of string type, and free the string
    // once, not both as BSTR and through VariantClear.
    virtual HRESULT getActiveCDDriveLetter(BSTR* driveLetter) = 0;                         // 44
    // The id jumps from 44 to 51, and the slot no longer follows from it at a glance. Eight ids up
    // to here are unused and six properties have added a setter, so id 51 sits at own position 51
    // - 8 + 6 = 49. Failure can show up in two places as well: the HRESULT for the call and
    // errCode for the action.
    virtual HRESULT processPortableSplashScreen(BSTR actionFlag, BSTR bitmapPath,
                                                LONG* errCode) = 0;                         // 51
    // One VARIANT has to carry the whole description, so its inner layout is an agreement between
    // implementation and caller that the compiler cannot check. The caller clears it after use.
    virtual HRESULT getBitmapInfo(BSTR bitmapPath, VARIANT* bitmapInfo) = 0;                // 52
    // Same contract as the child getters at the top, but at own position 51 with id 53. Moving it
    // up to join them would shift the slots of everything from get_CDWriter down to here.
    virtual HRESULT get_ContentSync(IDispatch** pVal) = 0;                                  // 53
    // The answer has the opposite sense to isLocalDirReadOnly: there a nonzero value speaks
    // against writing, here it speaks for it. Replacing one call by the other means turning the
    // test round.
    virtual HRESULT canWriteToFolder(VARIANT path, LONG* yes) = 0;                          // 54
    // The last property pair of the control. Getter and setter take own positions 53 and 54 under
    // id 55, so from here to the end a member's position is its id minus one.
    virtual HRESULT get_imagePath(BSTR* pVal) = 0;                                          // 55
    virtual HRESULT put_imagePath(BSTR value) = 0;                                          // 55
    // Follows the same cookie scheme as adviseOnDlgDestJavaScript. Register before changing
    // imagePath if the first change matters, as nothing in this signature offers a look back at
    // earlier changes.
    virtual HRESULT adviseOnImageChangeJavaScript(VARIANT callbackFn, LONG* cookie) = 0;    // 56
    virtual HRESULT unadviseOnImageChangeJavaScript(LONG cookie) = 0;                       // 57
    virtual HRESULT adviseOnSlideShowOverJavaScript(VARIANT callbackFn, LONG* cookie) = 0;  // 58
    virtual HRESULT unadviseOnSlideShowOverJavaScript(LONG cookie) = 0;                     // 59
    // Carries no argument and returns no data, so it can only signal that something happened. A
    // listener registered through adviseOnSlideShowOverJavaScript has to know from its own context
    // which show is meant.
    virtual HRESULT slideShowOver() = 0;                                                    // 60
    virtual HRESULT adviseOnPlayFJavaScript(VARIANT callbackFn, LONG* cookie) = 0;          // 61
    virtual HRESULT unadviseOnPlayFJavaScript(LONG cookie) = 0;                             // 62
    // playBackgroundSong takes the same single string, so mixing the two up compiles. Their
    // listeners are separate too: adviseOnPlayFJavaScript has ids 61 and 62 with its counterpart,
    // adviseOnPlayBJavaScript 70 and 71.
    virtual HRESULT playForegroundSong(BSTR foregroundPath) = 0;                            // 63
    virtual HRESULT adviseOnPlaySSSongsJavaScript(VARIANT callbackFn, LONG* cookie) = 0;    // 64
    virtual HRESULT unadviseOnPlaySSSongsJavaScript(LONG cookie) = 0;                       // 65
    virtual HRESULT playSlideShowSongs() = 0;                                               // 66
    // Setter and getter are entered as two methods with ids 67 and 68, not as one property. A
    // script has to call them; assigning to a name such as slideShowRepeatState finds nothing in
    // the table.
    virtual HRESULT setSlideShowRepeatState(ULONG repeatState) = 0;                         // 67
    virtual HRESULT getSlideShowRepeatState(ULONG* repeatState) = 0;                        // 68
    virtual HRESULT playBackgroundSong(BSTR backgroundPath) = 0;                            // 69
    virtual HRESULT adviseOnPlayBJavaScript(VARIANT callbackFn, LONG* cookie) = 0;          // 70
    virtual HRESULT unadviseOnPlayBJavaScript(LONG cookie) = 0;                             // 71
    // Test the result with SUCCEEDED, not against S_OK: kRecordCountBeforeListing, defined below,
    // is a success code that is not S_OK and still comes with a count. This is own method 71 under
    // id 72, and an added method belongs after it, where it moves no existing slot.
    virtual HRESULT getDeviceDBRecordCount(LONG* recCount) = 0;                             // 72

  protected:
    // Protected, so deleting through an interface pointer does not compile and lifetime stays with
    // AddRef and Release. It is deliberately not virtual: a virtual destructor would take vtable
    // space and push later members away from the positions callers rely on.
    ~IPCAppCtrl6_CE001() = default;
};
// The IID stands for the exact member order and signatures above. A client that queries for it
// trusts that layout without a check, so an incompatible change calls for a new IID and not for an
// edit under this one. The table after it takes parameter types from the member pointers, so an
// edited signature reaches late-bound callers too.
TALMO_DECLARE_IID(IPCAppCtrl6_CE001, "{5C526192-DB31-4C74-94DB-ED5E66B8B7F7}")
TALMO_DISPATCH_TABLE(
    IPCAppCtrl6_CE001, talmo::com::propGet<&IPCAppCtrl6_CE001::get_Player>(1, u"Player"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_Recorder>(2, u"Recorder"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_Portable>(3, u"Portable"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_Preferences>(4, u"Preferences"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_ContentUtils>(5, u"ContentUtils"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_Equalizer>(6, u"Equalizer"),
    talmo::com::method<&IPCAppCtrl6_CE001::cdArrived>(7, u"cdArrived"),
    talmo::com::method<&IPCAppCtrl6_CE001::cdRemoved>(8, u"cdRemoved"),
    talmo::com::method<&IPCAppCtrl6_CE001::interProcessData>(9, u"interProcessData"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_cacheRecordSet>(10, u"cacheRecordSet"),
    talmo::com::propPut<&IPCAppCtrl6_CE001::put_cacheRecordSet>(10, u"cacheRecordSet"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_CDWriter>(11, u"CDWriter"),
    talmo::com::method<&IPCAppCtrl6_CE001::uiLoaded>(12, u"uiLoaded"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_bkgPicture>(13, u"bkgPicture"),
    talmo::com::propPut<&IPCAppCtrl6_CE001::put_bkgPicture>(13, u"bkgPicture"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_AppDir>(14, u"AppDir"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_CommMgrCtrl>(15, u"CommMgrCtrl"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_CommMgrSessionID>(16, u"CommMgrSessionID"),
    talmo::com::method<&IPCAppCtrl6_CE001::adviseOnDlgDestJavaScript>(17,
                                                                      u"adviseOnDlgDestJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::unadviseOnDlgDestJavaScript>(
        18, u"unadviseOnDlgDestJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::onDlgDestDone>(19, u"onDlgDestDone"),
    talmo::com::method<&IPCAppCtrl6_CE001::getDisplayString>(20, u"getDisplayString"),
    talmo::com::method<&IPCAppCtrl6_CE001::onWindowClosed>(21, u"onWindowClosed"),
    talmo::com::method<&IPCAppCtrl6_CE001::adviseOnWindowClosedJavaScript>(
        22, u"adviseOnWindowClosedJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::unadviseOnWindowClosed>(23, u"unadviseOnWindowClosed"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_dlgDestParams>(24, u"dlgDestParams"),
    talmo::com::propPut<&IPCAppCtrl6_CE001::put_dlgDestParams>(24, u"dlgDestParams"),
    talmo::com::method<&IPCAppCtrl6_CE001::editBusySongIDList>(25, u"editBusySongIDList"),
    talmo::com::method<&IPCAppCtrl6_CE001::getBusySongIDList>(26, u"getBusySongIDList"),
    talmo::com::method<&IPCAppCtrl6_CE001::onDelete>(27, u"onDelete"),
    talmo::com::method<&IPCAppCtrl6_CE001::adviseOnDeleteJavaScript>(28,
                                                                     u"adviseOnDeleteJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::unadviseOnDeleteJavaScript>(
        29, u"unadviseOnDeleteJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::initBusyCursor>(31, u"initBusyCursor"),
    talmo::com::method<&IPCAppCtrl6_CE001::endBusyCursor>(32, u"endBusyCursor"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_shuffleSongIDs>(33, u"shuffleSongIDs"),
    talmo::com::propPut<&IPCAppCtrl6_CE001::put_shuffleSongIDs>(33, u"shuffleSongIDs"),
    talmo::com::method<&IPCAppCtrl6_CE001::invokeVersionDlg>(35, u"invokeVersionDlg"),
    talmo::com::method<&IPCAppCtrl6_CE001::invokePortableSplashScreenDlg>(
        36, u"invokePortableSplashScreenDlg"),
    talmo::com::method<&IPCAppCtrl6_CE001::getHeadingHeight>(37, u"getHeadingHeight"),
    talmo::com::method<&IPCAppCtrl6_CE001::isLocalDirReadOnly>(38, u"isLocalDirReadOnly"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_playingSongID>(39, u"playingSongID"),
    talmo::com::propPut<&IPCAppCtrl6_CE001::put_playingSongID>(39, u"playingSongID"),
    talmo::com::method<&IPCAppCtrl6_CE001::getDragSourceObj>(40, u"getDragSourceObj"),
    talmo::com::method<&IPCAppCtrl6_CE001::setDragSourceObj>(41, u"setDragSourceObj"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_playStatus>(42, u"playStatus"),
    talmo::com::propPut<&IPCAppCtrl6_CE001::put_playStatus>(42, u"playStatus"),
    talmo::com::method<&IPCAppCtrl6_CE001::checkDiscType>(43, u"checkDiscType"),
    talmo::com::method<&IPCAppCtrl6_CE001::getActiveCDDriveLetter>(44, u"getActiveCDDriveLetter"),
    talmo::com::method<&IPCAppCtrl6_CE001::processPortableSplashScreen>(
        51, u"processPortableSplashScreen"),
    talmo::com::method<&IPCAppCtrl6_CE001::getBitmapInfo>(52, u"getBitmapInfo"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_ContentSync>(53, u"ContentSync"),
    talmo::com::method<&IPCAppCtrl6_CE001::canWriteToFolder>(54, u"canWriteToFolder"),
    talmo::com::propGet<&IPCAppCtrl6_CE001::get_imagePath>(55, u"imagePath"),
    talmo::com::propPut<&IPCAppCtrl6_CE001::put_imagePath>(55, u"imagePath"),
    talmo::com::method<&IPCAppCtrl6_CE001::adviseOnImageChangeJavaScript>(
        56, u"adviseOnImageChangeJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::unadviseOnImageChangeJavaScript>(
        57, u"unadviseOnImageChangeJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::adviseOnSlideShowOverJavaScript>(
        58, u"adviseOnSlideShowOverJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::unadviseOnSlideShowOverJavaScript>(
        59, u"unadviseOnSlideShowOverJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::slideShowOver>(60, u"slideShowOver"),
    talmo::com::method<&IPCAppCtrl6_CE001::adviseOnPlayFJavaScript>(61, u"adviseOnPlayFJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::unadviseOnPlayFJavaScript>(62,
                                                                      u"unadviseOnPlayFJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::playForegroundSong>(63, u"playForegroundSong"),
    talmo::com::method<&IPCAppCtrl6_CE001::adviseOnPlaySSSongsJavaScript>(
        64, u"adviseOnPlaySSSongsJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::unadviseOnPlaySSSongsJavaScript>(
        65, u"unadviseOnPlaySSSongsJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::playSlideShowSongs>(66, u"playSlideShowSongs"),
    talmo::com::method<&IPCAppCtrl6_CE001::setSlideShowRepeatState>(67, u"setSlideShowRepeatState"),
    talmo::com::method<&IPCAppCtrl6_CE001::getSlideShowRepeatState>(68, u"getSlideShowRepeatState"),
    talmo::com::method<&IPCAppCtrl6_CE001::playBackgroundSong>(69, u"playBackgroundSong"),
    talmo::com::method<&IPCAppCtrl6_CE001::adviseOnPlayBJavaScript>(70, u"adviseOnPlayBJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::unadviseOnPlayBJavaScript>(71,
                                                                      u"unadviseOnPlayBJavaScript"),
    talmo::com::method<&IPCAppCtrl6_CE001::getDeviceDBRecordCount>(72, u"getDeviceDBRecordCount"))

struct IPCContentUtils6_CE001 : IDispatch {
    // There is no out-parameter, so what the crawl finds cannot come back from this call. Progress
    // and completion go to the callbacks registered just below or to the crawl events at the end
    // of the header. The HRESULT therefore does not list any results.
    virtual HRESULT crawlLocalDrive(VARIANT crawlTarget, VARIANT supportedMediaFormats,
                                    LONG freshupdate) = 0;                                  // 1
    // Takes no argument, so a caller cannot single out one of several crawls to stop.
    // stopLocalCrawlThread further down is a separate member with its own id, 90, and not another
    // name for this one.
    virtual HRESULT stopCrawlLocalDrive() = 0;                                              // 2
    // Status and completion are two registrations with two cookies. A caller that wants both has
    // to store both and give each back to its own unadvise method.
    virtual HRESULT adviseOnLocalCrawlStatus(VARIANT callbackFn, LONG* cookie) = 0;         // 3
    // Register before starting the crawl: a short one may be over before a later registration
    // takes hold, and this call has no way to report a finish that already happened.
    virtual HRESULT adviseOnLocalCrawlDone(VARIANT callbackFn, LONG* cookie) = 0;           // 4
    // The two unadvise methods come in the reverse order of the advise methods: status is 3 and 6,
    // completion 4 and 5. Both take a single LONG, so swapping their positions would go unnoticed
    // by the compiler while position-bound callers removed the wrong registration.
    virtual HRESULT unadviseOnLocalCrawlDone(LONG cookie) = 0;                              // 5
    virtual HRESULT unadviseOnLocalCrawlStatus(LONG cookie) = 0;                            // 6
    // The table has a propGet entry for this and no propPut, so late-bound callers can read the
    // value but not assign it. The text comes in a VARIANT that the caller clears.
    virtual HRESULT get_MusicDBFullPath(VARIANT* pVal) = 0;                                 // 7
    virtual HRESULT updateSongMetaData(VARIANT metadataRecordset) = 0;                      // 8
    // Unlike crawlLocalDrive and crawlDataCD, this one has no freshupdate argument. Code that
    // treats the three crawls alike has to leave the third argument out here.
    virtual HRESULT crawlPortable(VARIANT crawlTarget, VARIANT supportedMediaFormats) = 0;  // 9
    virtual HRESULT stopCrawlPortable() = 0;                                                // 10
    // The portable crawl has its own set of callbacks, ids 11 to 14, in the same crossed order as
    // the local ones: status is 11 and 14, completion 12 and 13. A listener for the local crawl is
    // not registered for this one.
    virtual HRESULT adviseOnPortableCrawlStatus(VARIANT callbackFn, LONG* cookie) = 0;      // 11
    virtual HRESULT adviseOnPortableCrawlDone(VARIANT callbackFn, LONG* cookie) = 0;        // 12
    virtual HRESULT unadviseOnPortableCrawlDone(LONG cookie) = 0;                           // 13
    virtual HRESULT unadviseOnPortableCrawlStatus(LONG cookie) = 0;                         // 14
    // These three repeat names from IPCAppCtrl6_CE001, but the two interfaces are unrelated types
    // that share IDispatch as their base. A pointer to one cannot stand in for the other, neither
    // by position nor by id.
    virtual HRESULT cdArrived(VARIANT driveLetter) = 0;                                     // 15
    virtual HRESULT cdRemoved(VARIANT driveLetter) = 0;                                     // 16
    virtual HRESULT interProcessData(VARIANT commandParams) = 0;                            // 17
    // DISPID_onContentChanged at the end of the header is the event form of this notice and
    // carries two numbers and a string. The callback form is registered one at a time and removed
    // with the cookie.
    virtual HRESULT adviseOnContentChanged(VARIANT callbackFn, LONG* cookie) = 0;           // 18
    virtual HRESULT unadviseOnContentChanged(LONG cookie) = 0;                              // 19
    // The first property pair of this interface. Up to the getter, position and id agree, both
    // being 20; the setter takes position 21, so addMusicItem with id 21 stands at 22.
    virtual HRESULT get_needLocalDiskCrawl(LONG* pVal) = 0;                                 // 20
    virtual HRESULT put_needLocalDiskCrawl(LONG value) = 0;                                 // 20
    // The new id is the result to keep: removeMusicItem, checkSongEditable and the per-song
    // lookups below take a songID and not a path. Read it only after a success code, since a
    // failed call need not have set it.
    virtual HRESULT addMusicItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                                 LONG* songID) = 0;                   // 21
    // Both arguments are LONG, so exchanging the id and the delCompl flag compiles and would name
    // the wrong song. The same holds for addMusicItemForDeletion.
    virtual HRESULT removeMusicItem(LONG songID, LONG delCompl) = 0;  // 22
    // externalPlaylistID and songids stand side by side and are both VARIANT, so a swap is not
    // caught by the compiler. The id of the new list comes back last and is what rename, reorder,
    // remove and addPlaylistItem ask for.
    virtual HRESULT addPlaylist(VARIANT playlistName, LONG sourceType, VARIANT externalLocation,
                                LONG externalPlaylistFormat, VARIANT externalPlaylistID,
                                VARIANT songids, LONG playlistType, LONG* playlistID) = 0;    // 23
    virtual HRESULT removePlaylist(LONG playlistID) = 0;                                      // 24
    // Wants the item id that addPlaylistItem returned, not the id of the list or of the song. All
    // three kinds are LONG, which leaves keeping them apart to the caller.
    virtual HRESULT removePlaylistItem(LONG playlistItemID) = 0;                              // 25
    // Two ids go in and a third comes out: the item id stands for the entry in the list, not for
    // the song itself. Store it if the entry is to be removed one day through removePlaylistItem.
    virtual HRESULT addPlaylistItem(LONG playlistID, LONG songID, LONG* playlistItemID) = 0;  // 26
    virtual HRESULT renamePlaylist(LONG playlistID, VARIANT playlistName) = 0;                // 27
    // The order is given as song ids, whereas removal works on item ids. A list collected from
    // addPlaylistItem's results is therefore of the wrong kind for this call.
    virtual HRESULT reorderPlaylist(LONG playlistID, VARIANT songids) = 0;                    // 28
    // The event counterpart is DISPID_utilsInterProcessSongIDs, id 6 on the events interface,
    // which has nothing to do with this method's id 29. Ids have meaning only together with their
    // interface.
    virtual HRESULT adviseOnInterProcessSongIDs(VARIANT callbackFn, LONG* cookie) = 0;        // 29
    virtual HRESULT unadviseOnInterProcessSongIDs(LONG cookie) = 0;                           // 30
    virtual HRESULT lockboxComInit() = 0;                                                     // 31
    virtual HRESULT cleanLockboxCom() = 0;                                                    // 32
    // Two LONG flags follow each other, isRecursive and then OnlySubDirs, so a swapped pair
    // compiles. The files come back together in one VARIANT, which the caller clears.
    virtual HRESULT getMediaFilesFromDir(VARIANT crawlDir, LONG isRecursive, LONG OnlySubDirs,
                                         VARIANT* pVal) = 0;                       // 33
    // Reads like an action but is entered in the table as a property with getter and setter under
    // id 34. Scripts reach it by assignment and by reading, not by a call.
    virtual HRESULT get_addSongIDsToPL(VARIANT* pVal) = 0;                         // 34
    virtual HRESULT put_addSongIDsToPL(VARIANT value) = 0;                         // 34
    // Gives the path in a VARIANT, whereas getFilePathForSong below gives its path as a BSTR. Code
    // that uses both has to release each result in its own way.
    virtual HRESULT getLockboxSongPathFromSongID(LONG songID, VARIANT* path) = 0;  // 35
    virtual HRESULT registerCDDB() = 0;                                            // 36
    virtual HRESULT checkCD() = 0;                                                 // 37
    virtual HRESULT getCDDrives(VARIANT* cdDrives) = 0;                            // 38
    // The drive letter is a VARIANT here but a BSTR in getCDDBInfo. A C++ caller that works with
    // one drive in both calls needs the letter in both forms.
    virtual HRESULT submitDiscInfo(VARIANT driveLetter) = 0;                       // 39
    // The third and last pair in this interface. After its setter a member's position is its id
    // plus three: addToPLDone is id 41 at position 44, and the final member is id 94 at position
    // 97.
    virtual HRESULT get_doStatusCallback(LONG* pVal) = 0;                          // 40
    virtual HRESULT put_doStatusCallback(LONG value) = 0;                          // 40
    virtual HRESULT addToPLDone() = 0;                                             // 41
    virtual HRESULT removePortableFromDB() = 0;                                    // 42
    virtual HRESULT checkSongEditable(LONG songID, LONG* pVal) = 0;                // 43
    // Despite the b in its name, bExists is a LONG of 32 bits. Passing the address of a bool or of
    // a 16-bit VARIANT_BOOL through a cast would let the callee write beyond the variable.
    virtual HRESULT checkFile(VARIANT inPath, LONG* bExists) = 0;                  // 44
    // The VARIANT comes in by value, which copies the structure but not the string it points to.
    // The callee must not clear it, and the caller still owns and clears the input as well as the
    // result. fileTruncateExt follows the same rule.
    virtual HRESULT fileGetExt(VARIANT inPath, VARIANT* pExt) = 0;                 // 45
    virtual HRESULT fileTruncateExt(VARIANT inPath, VARIANT* outPath) = 0;         // 46
    // One HRESULT covers the whole list, so a caller cannot learn from it which id failed if some
    // were removed and others not. The delCompl flag likewise applies to the list as a whole.
    virtual HRESULT removeMusicItems(VARIANT songids, LONG delCompl) = 0;          // 47
    // Takes the same three arguments as crawlLocalDrive. The callback methods of this interface
    // are named for the local and the portable crawl, and no pair is named for this one.
    virtual HRESULT crawlDataCD(VARIANT crawlTarget, VARIANT supportedMediaFormats,
                                LONG freshupdate) = 0;  // 48
    // Has no out-parameter, so the disc's data does not return through this call; the caller gets
    // only the HRESULT.
    virtual HRESULT getCDDBInfo(BSTR driveLetter) = 0;  // 49
    // The new item ids come back together in one string, although the songs went in as a VARIANT.
    // The caller frees the string, and needs the ids in it for removePlaylistItems.
    virtual HRESULT addPlaylistItems(LONG playlistID, VARIANT songids,
                                     BSTR* playlistItemIDs) = 0;     // 50
    virtual HRESULT removePlaylistItems(VARIANT playlistItems) = 0;  // 51
    // Four strings in a row make the order easy to get wrong: table, searched column, searched
    // value, then the column whose content is returned. With table T, column F, value V and key
    // column K, the call asks for K of the row in T where F equals V.
    virtual HRESULT getPKFromStrField(BSTR tableName, BSTR fieldName, BSTR value,
                                      BSTR primaryKeyField, LONG* primaryKey) = 0;  // 52
    // The same lookup for a numeric column. Use it where the column holds numbers, since the value
    // is passed as a LONG here and the string variant would pass it as text.
    virtual HRESULT getPKFromLongField(BSTR tableName, BSTR fieldName, LONG value,
                                       BSTR primaryKeyField, LONG* primaryKey) = 0;  // 53
    // The way back from a key, with the arguments in another order: the key column and key come
    // second and third, the wanted column fourth. To undo getPKFromStrField(T, F, V, K), the call
    // is getStrFieldFromPK(T, K, key, F).
    virtual HRESULT getStrFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey,
                                      BSTR fieldName, BSTR* value) = 0;  // 54
    // Differs from the string variant only in the type of the result. Here nothing has to be
    // freed, while the BSTR from getStrFieldFromPK belongs to the caller.
    virtual HRESULT getLongFieldFromPK(BSTR tableName, BSTR primaryKeyField, LONG primaryKey,
                                       BSTR fieldName, LONG* value) = 0;                    // 55
    // The statement comes complete from the caller and one number goes back, so it fits a query
    // that yields a single value, such as a count. A query for several columns or rows has no
    // place here to return them.
    virtual HRESULT getLongQueryVal(BSTR SQLStatement, LONG* value) = 0;                    // 56
    virtual HRESULT getStringQueryVal(BSTR SQLStatement, BSTR* strVal) = 0;                 // 57
    // All ids come back in one string that the caller frees, not as an array. addPlaylistItems and
    // getMediaIDsFromTable return their ids in the same string type.
    virtual HRESULT getSongIDsFromSongsTable(BSTR whereClause, BSTR* songids) = 0;          // 58
    virtual HRESULT getFilePathForSong(LONG songID, BSTR* filePath) = 0;                    // 59
    // This and getContentSourceFlagForSong have identical signatures but are separate questions
    // with ids 60 and 61. Calling the wrong one yields a plausible number and no error.
    virtual HRESULT getSourceForSong(LONG songID, LONG* source) = 0;                        // 60
    virtual HRESULT getContentSourceFlagForSong(LONG songID, LONG* sourceFlag) = 0;         // 61
    virtual HRESULT getPlaylistPath(LONG playlistID, BSTR* playlistPortablePath) = 0;       // 62
    virtual HRESULT notifyMoniterFolderChange() = 0;                                        // 63
    // Works in two steps with removeMusicItemsFromQ. Here an id is handed over with its own
    // delCompl flag; the later call takes no arguments, so what it removes has to come from state
    // the object kept. Unlike removeMusicItems, each song can thus have its own flag.
    virtual HRESULT addMusicItemForDeletion(LONG songID, LONG delCompl) = 0;                // 64
    // Call it after the addMusicItemForDeletion calls it is meant to cover. It takes no list, so
    // the caller cannot restrict it to some of the queued songs.
    virtual HRESULT removeMusicItemsFromQ() = 0;                                            // 65
    // The opposite direction of getFilePathForSong. Check the HRESULT before using the id, because
    // an unknown path leaves no song that the LONG could name.
    virtual HRESULT getSongIDFromPath(BSTR filePath, LONG* songID) = 0;                     // 66
    // The metadataType argument is what sets it apart from updateSongMetaData, which takes the
    // recordset alone. The type has to match the recordset, and the compiler cannot check that.
    virtual HRESULT updateMediaMetaData(VARIANT metadataRecordset, LONG metadataType) = 0;  // 67
    virtual HRESULT addMediaItem(VARIANT filePath, LONG sourceType, LONG fileMediaType,
                                 LONG* mediaID) = 0;                      // 68
    // Names the item by its path, whereas removeMusicItem uses an id. The mediaID that
    // addMediaItem returns is therefore not what this call wants; keep the path as well.
    virtual HRESULT removeMediaItem(VARIANT filePath, LONG delComp) = 0;  // 69
    // Here sourceType is the second argument and the path the third, while addMusicItem starts
    // with the path. name and path are both VARIANT, so only their order tells them apart.
    virtual HRESULT addSlideShow(VARIANT slideshowName, LONG sourceType, VARIANT path,
                                 LONG* slideshowID) = 0;                    // 70
    virtual HRESULT removeSlideShow(LONG slideshowID) = 0;                  // 71
    virtual HRESULT removeImageItems(VARIANT imageIDs, LONG delCompl) = 0;  // 72
    // Same idea as getSongIDsFromSongsTable with the kind of media as a further argument. The ids
    // say nothing about their kind, so a caller that stores them should store metadataType beside
    // them.
    virtual HRESULT getMediaIDsFromTable(BSTR whereClause, LONG metadataType,
                                         BSTR* mediaIDs) = 0;               // 73
    virtual HRESULT getFilePathForImage(LONG imageID, BSTR* filePath) = 0;  // 74
    virtual HRESULT getSourceForImage(LONG imageID, LONG* source) = 0;      // 75
    virtual HRESULT getMediaIDFromPath(BSTR filePath, LONG* mediaID) = 0;   // 76
    // The recordset is a VARIANT but the file path a BSTR, so the two cannot be swapped unnoticed.
    // No id is returned; getSlideShowIDFromPath takes a path and sourceType and gives one.
    virtual HRESULT createSlideshowFromRecordset(VARIANT slideShowRecordSet, BSTR slideShowFilePath,
                                                 LONG sourceType) = 0;                      // 77
    virtual HRESULT renameSlideShow(LONG slideshowID, VARIANT slideshowName) = 0;           // 78
    virtual HRESULT parseXML(BSTR filePath, LONG sourceType, VARIANT* parsedValues) = 0;    // 79
    // What comes back is a path and not picture data, so the caller still has to open a file.
    // getLyrics, in contrast, returns the text itself. Both strings are freed by the caller.
    virtual HRESULT getMp3PicPath(BSTR filePath, BSTR* picPath) = 0;                        // 80
    virtual HRESULT getLyrics(BSTR filePath, BSTR* lyricsText) = 0;                         // 81
    // The argument order differs from appendMediaAssets: here a single file comes first and the
    // ids last, there the list of files comes first and the slideshow's path third.
    virtual HRESULT attachMediaAsset(BSTR filePath, LONG mediaType, VARIANT mediaIDs) = 0;  // 82
    virtual HRESULT deleteMediaAssets(VARIANT mediaIDs) = 0;                                // 83
    virtual HRESULT appendMediaAssets(VARIANT mediaFilePaths, LONG mediaType,
                                      BSTR slideShowFilePath, LONG sourceType) = 0;  // 84
    // There is one value for the whole list of ids, so giving items different values takes one
    // call for each value. The value is text whatever attributeType says, so numbers have to be
    // formatted first.
    virtual HRESULT updateAssetAttributes(VARIANT mediaIDs, LONG attributeType,
                                          BSTR value) = 0;                   // 85
    // Takes no slideshow id, so which show is returned depends on state in the object and not on
    // the caller's argument. Clear the VARIANT when done.
    virtual HRESULT getSlideshowRecordset(VARIANT* slideShowRecordSet) = 0;  // 86
    virtual HRESULT appendMediaAssetsFromSlideshow(VARIANT selectedRecordset,
                                                   BSTR slideShowFilePath,
                                                   LONG sourceType) = 0;       // 87
    // Lets a caller ask for the state at a moment of its choosing instead of waiting for a
    // callback. This and getPDCrawlStatus look alike to the compiler, so check which of the two is
    // meant.
    virtual HRESULT getPCCrawlStatus(LONG* status) = 0;                        // 88
    virtual HRESULT getPDCrawlStatus(LONG* status) = 0;                        // 89
    virtual HRESULT stopLocalCrawlThread() = 0;                                // 90
    virtual HRESULT createEmptySlideshow(BSTR filePath, LONG sourceType) = 0;  // 91
    // A path alone is not the whole key: sourceType belongs to it, so use the value the slideshow
    // was created with.
    virtual HRESULT getSlideShowIDFromPath(BSTR path, LONG sourceType,
                                           LONG* slideshowID) = 0;                            // 92
    // The extra mediaType argument tells which kind of item the id belongs to, which a bare LONG
    // cannot. It is the last of three LONGs, after delCompl, so the order deserves a second look
    // when a call is changed from addMusicItemForDeletion.
    virtual HRESULT addMediaItemForDeletion(LONG songID, LONG delCompl, LONG mediaType) = 0;  // 93
    // Pairs with addMediaItemForDeletion as removeMusicItemsFromQ does with
    // addMusicItemForDeletion. It is the last slot of the interface, so a further method can
    // follow it without moving an existing one.
    virtual HRESULT removeMediaItemsFromQ() = 0;                                              // 94

  protected:
    ~IPCContentUtils6_CE001() = default;
};
// Unlike the control and the portable interface, this one uses its ids without a gap from 1 to 94.
// The entries give each id explicitly, so the order of lines in the table does not set the ids,
// but the declarations above still set the vtable order.
TALMO_DECLARE_IID(IPCContentUtils6_CE001, "{C5E4A4B1-F813-4FA7-BAE9-B2989D2B0A17}")
TALMO_DISPATCH_TABLE(
    IPCContentUtils6_CE001,
    talmo::com::method<&IPCContentUtils6_CE001::crawlLocalDrive>(1, u"crawlLocalDrive"),
    talmo::com::method<&IPCContentUtils6_CE001::stopCrawlLocalDrive>(2, u"stopCrawlLocalDrive"),
    talmo::com::method<&IPCContentUtils6_CE001::adviseOnLocalCrawlStatus>(
        3, u"adviseOnLocalCrawlStatus"),
    talmo::com::method<&IPCContentUtils6_CE001::adviseOnLocalCrawlDone>(4,
                                                                        u"adviseOnLocalCrawlDone"),
    talmo::com::method<&IPCContentUtils6_CE001::unadviseOnLocalCrawlDone>(
        5, u"unadviseOnLocalCrawlDone"),
    talmo::com::method<&IPCContentUtils6_CE001::unadviseOnLocalCrawlStatus>(
        6, u"unadviseOnLocalCrawlStatus"),
    talmo::com::propGet<&IPCContentUtils6_CE001::get_MusicDBFullPath>(7, u"MusicDBFullPath"),
    talmo::com::method<&IPCContentUtils6_CE001::updateSongMetaData>(8, u"updateSongMetaData"),
    talmo::com::method<&IPCContentUtils6_CE001::crawlPortable>(9, u"crawlPortable"),
    talmo::com::method<&IPCContentUtils6_CE001::stopCrawlPortable>(10, u"stopCrawlPortable"),
    talmo::com::method<&IPCContentUtils6_CE001::adviseOnPortableCrawlStatus>(
        11, u"adviseOnPortableCrawlStatus"),
    talmo::com::method<&IPCContentUtils6_CE001::adviseOnPortableCrawlDone>(
        12, u"adviseOnPortableCrawlDone"),
    talmo::com::method<&IPCContentUtils6_CE001::unadviseOnPortableCrawlDone>(
        13, u"unadviseOnPortableCrawlDone"),
    talmo::com::method<&IPCContentUtils6_CE001::unadviseOnPortableCrawlStatus>(
        14, u"unadviseOnPortableCrawlStatus"),
    talmo::com::method<&IPCContentUtils6_CE001::cdArrived>(15, u"cdArrived"),
    talmo::com::method<&IPCContentUtils6_CE001::cdRemoved>(16, u"cdRemoved"),
    talmo::com::method<&IPCContentUtils6_CE001::interProcessData>(17, u"interProcessData"),
    talmo::com::method<&IPCContentUtils6_CE001::adviseOnContentChanged>(18,
                                                                        u"adviseOnContentChanged"),
    talmo::com::method<&IPCContentUtils6_CE001::unadviseOnContentChanged>(
        19, u"unadviseOnContentChanged"),
    talmo::com::propGet<&IPCContentUtils6_CE001::get_needLocalDiskCrawl>(20, u"needLocalDiskCrawl"),
    talmo::com::propPut<&IPCContentUtils6_CE001::put_needLocalDiskCrawl>(20, u"needLocalDiskCrawl"),
    talmo::com::method<&IPCContentUtils6_CE001::addMusicItem>(21, u"addMusicItem"),
    talmo::com::method<&IPCContentUtils6_CE001::removeMusicItem>(22, u"removeMusicItem"),
    talmo::com::method<&IPCContentUtils6_CE001::addPlaylist>(23, u"addPlaylist"),
    talmo::com::method<&IPCContentUtils6_CE001::removePlaylist>(24, u"removePlaylist"),
    talmo::com::method<&IPCContentUtils6_CE001::removePlaylistItem>(25, u"removePlaylistItem"),
    talmo::com::method<&IPCContentUtils6_CE001::addPlaylistItem>(26, u"addPlaylistItem"),
    talmo::com::method<&IPCContentUtils6_CE001::renamePlaylist>(27, u"renamePlaylist"),
    talmo::com::method<&IPCContentUtils6_CE001::reorderPlaylist>(28, u"reorderPlaylist"),
    talmo::com::method<&IPCContentUtils6_CE001::adviseOnInterProcessSongIDs>(
        29, u"adviseOnInterProcessSongIDs"),
    talmo::com::method<&IPCContentUtils6_CE001::unadviseOnInterProcessSongIDs>(
        30, u"unadviseOnInterProcessSongIDs"),
    talmo::com::method<&IPCContentUtils6_CE001::lockboxComInit>(31, u"lockboxComInit"),
    talmo::com::method<&IPCContentUtils6_CE001::cleanLockboxCom>(32, u"cleanLockboxCom"),
    talmo::com::method<&IPCContentUtils6_CE001::getMediaFilesFromDir>(33, u"getMediaFilesFromDir"),
    talmo::com::propGet<&IPCContentUtils6_CE001::get_addSongIDsToPL>(34, u"addSongIDsToPL"),
    talmo::com::propPut<&IPCContentUtils6_CE001::put_addSongIDsToPL>(34, u"addSongIDsToPL"),
    talmo::com::method<&IPCContentUtils6_CE001::getLockboxSongPathFromSongID>(
        35, u"getLockboxSongPathFromSongID"),
    talmo::com::method<&IPCContentUtils6_CE001::registerCDDB>(36, u"registerCDDB"),
    talmo::com::method<&IPCContentUtils6_CE001::checkCD>(37, u"checkCD"),
    talmo::com::method<&IPCContentUtils6_CE001::getCDDrives>(38, u"getCDDrives"),
    talmo::com::method<&IPCContentUtils6_CE001::submitDiscInfo>(39, u"submitDiscInfo"),
    talmo::com::propGet<&IPCContentUtils6_CE001::get_doStatusCallback>(40, u"doStatusCallback"),
    talmo::com::propPut<&IPCContentUtils6_CE001::put_doStatusCallback>(40, u"doStatusCallback"),
    talmo::com::method<&IPCContentUtils6_CE001::addToPLDone>(41, u"addToPLDone"),
    talmo::com::method<&IPCContentUtils6_CE001::removePortableFromDB>(42, u"removePortableFromDB"),
    talmo::com::method<&IPCContentUtils6_CE001::checkSongEditable>(43, u"checkSongEditable"),
    talmo::com::method<&IPCContentUtils6_CE001::checkFile>(44, u"checkFile"),
    talmo::com::method<&IPCContentUtils6_CE001::fileGetExt>(45, u"fileGetExt"),
    talmo::com::method<&IPCContentUtils6_CE001::fileTruncateExt>(46, u"fileTruncateExt"),
    talmo::com::method<&IPCContentUtils6_CE001::removeMusicItems>(47, u"removeMusicItems"),
    talmo::com::method<&IPCContentUtils6_CE001::crawlDataCD>(48, u"crawlDataCD"),
    talmo::com::method<&IPCContentUtils6_CE001::getCDDBInfo>(49, u"getCDDBInfo"),
    talmo::com::method<&IPCContentUtils6_CE001::addPlaylistItems>(50, u"addPlaylistItems"),
    talmo::com::method<&IPCContentUtils6_CE001::removePlaylistItems>(51, u"removePlaylistItems"),
    talmo::com::method<&IPCContentUtils6_CE001::getPKFromStrField>(52, u"getPKFromStrField"),
    talmo::com::method<&IPCContentUtils6_CE001::getPKFromLongField>(53, u"getPKFromLongField"),
    talmo::com::method<&IPCContentUtils6_CE001::getStrFieldFromPK>(54, u"getStrFieldFromPK"),
    talmo::com::method<&IPCContentUtils6_CE001::getLongFieldFromPK>(55, u"getLongFieldFromPK"),
    talmo::com::method<&IPCContentUtils6_CE001::getLongQueryVal>(56, u"getLongQueryVal"),
    talmo::com::method<&IPCContentUtils6_CE001::getStringQueryVal>(57, u"getStringQueryVal"),
    talmo::com::method<&IPCContentUtils6_CE001::getSongIDsFromSongsTable>(
        58, u"getSongIDsFromSongsTable"),
    talmo::com::method<&IPCContentUtils6_CE001::getFilePathForSong>(59, u"getFilePathForSong"),
    talmo::com::method<&IPCContentUtils6_CE001::getSourceForSong>(60, u"getSourceForSong"),
    talmo::com::method<&IPCContentUtils6_CE001::getContentSourceFlagForSong>(
        61, u"getContentSourceFlagForSong"),
    talmo::com::method<&IPCContentUtils6_CE001::getPlaylistPath>(62, u"getPlaylistPath"),
    talmo::com::method<&IPCContentUtils6_CE001::notifyMoniterFolderChange>(
        63, u"notifyMoniterFolderChange"),
    talmo::com::method<&IPCContentUtils6_CE001::addMusicItemForDeletion>(
        64, u"addMusicItemForDeletion"),
    talmo::com::method<&IPCContentUtils6_CE001::removeMusicItemsFromQ>(65,
                                                                       u"removeMusicItemsFromQ"),
    talmo::com::method<&IPCContentUtils6_CE001::getSongIDFromPath>(66, u"getSongIDFromPath"),
    talmo::com::method<&IPCContentUtils6_CE001::updateMediaMetaData>(67, u"updateMediaMetaData"),
    talmo::com::method<&IPCContentUtils6_CE001::addMediaItem>(68, u"addMediaItem"),
    talmo::com::method<&IPCContentUtils6_CE001::removeMediaItem>(69, u"removeMediaItem"),
    talmo::com::method<&IPCContentUtils6_CE001::addSlideShow>(70, u"addSlideShow"),
    talmo::com::method<&IPCContentUtils6_CE001::removeSlideShow>(71, u"removeSlideShow"),
    talmo::com::method<&IPCContentUtils6_CE001::removeImageItems>(72, u"removeImageItems"),
    talmo::com::method<&IPCContentUtils6_CE001::getMediaIDsFromTable>(73, u"getMediaIDsFromTable"),
    talmo::com::method<&IPCContentUtils6_CE001::getFilePathForImage>(74, u"getFilePathForImage"),
    talmo::com::method<&IPCContentUtils6_CE001::getSourceForImage>(75, u"getSourceForImage"),
    talmo::com::method<&IPCContentUtils6_CE001::getMediaIDFromPath>(76, u"getMediaIDFromPath"),
    talmo::com::method<&IPCContentUtils6_CE001::createSlideshowFromRecordset>(
        77, u"createSlideshowFromRecordset"),
    talmo::com::method<&IPCContentUtils6_CE001::renameSlideShow>(78, u"renameSlideShow"),
    talmo::com::method<&IPCContentUtils6_CE001::parseXML>(79, u"parseXML"),
    talmo::com::method<&IPCContentUtils6_CE001::getMp3PicPath>(80, u"getMp3PicPath"),
    talmo::com::method<&IPCContentUtils6_CE001::getLyrics>(81, u"getLyrics"),
    talmo::com::method<&IPCContentUtils6_CE001::attachMediaAsset>(82, u"attachMediaAsset"),
    talmo::com::method<&IPCContentUtils6_CE001::deleteMediaAssets>(83, u"deleteMediaAssets"),
    talmo::com::method<&IPCContentUtils6_CE001::appendMediaAssets>(84, u"appendMediaAssets"),
    talmo::com::method<&IPCContentUtils6_CE001::updateAssetAttributes>(85,
                                                                       u"updateAssetAttributes"),
    talmo::com::method<&IPCContentUtils6_CE001::getSlideshowRecordset>(86,
                                                                       u"getSlideshowRecordset"),
    talmo::com::method<&IPCContentUtils6_CE001::appendMediaAssetsFromSlideshow>(
        87, u"appendMediaAssetsFromSlideshow"),
    talmo::com::method<&IPCContentUtils6_CE001::getPCCrawlStatus>(88, u"getPCCrawlStatus"),
    talmo::com::method<&IPCContentUtils6_CE001::getPDCrawlStatus>(89, u"getPDCrawlStatus"),
    talmo::com::method<&IPCContentUtils6_CE001::stopLocalCrawlThread>(90, u"stopLocalCrawlThread"),
    talmo::com::method<&IPCContentUtils6_CE001::createEmptySlideshow>(91, u"createEmptySlideshow"),
    talmo::com::method<&IPCContentUtils6_CE001::getSlideShowIDFromPath>(92,
                                                                        u"getSlideShowIDFromPath"),
    talmo::com::method<&IPCContentUtils6_CE001::addMediaItemForDeletion>(
        93, u"addMediaItemForDeletion"),
    talmo::com::method<&IPCContentUtils6_CE001::removeMediaItemsFromQ>(94,
                                                                       u"removeMediaItemsFromQ"))

struct IPCPortable6_CE001 : IDispatch {
    virtual HRESULT transPlay(BSTR bstrFilePath) = 0;                          // 1
    virtual HRESULT transStop() = 0;                                           // 2
    virtual HRESULT transPlayPrevious() = 0;                                   // 3
    virtual HRESULT transPlayNext() = 0;                                       // 4
    // Toggle calls have no argument and no result, so the caller can neither ask for a definite
    // state nor see the one reached. Track the state through the onAdviseOnTransChange callbacks
    // before deciding whether to call again.
    virtual HRESULT transTogglePause() = 0;                                    // 5
    virtual HRESULT transToggleMute() = 0;                                     // 6
    // The path has to be given on each call, including one meant to end a recording. stopRecord,
    // id 81, takes no argument and asks for one definite direction.
    virtual HRESULT transToggleRecord(BSTR path) = 0;                          // 7
    virtual HRESULT transToggleFastForward() = 0;                              // 8
    virtual HRESULT transToggleRewind() = 0;                                   // 9
    // The naming pattern changes here: onAdvise and onUnadvise, where the other interfaces say
    // adviseOn and unadviseOn. Names have to be copied exactly, since a late-bound lookup finds
    // only what the table lists.
    virtual HRESULT onAdviseConnect(VARIANT callbackFn, LONG* cookie) = 0;     // 10
    virtual HRESULT onUnadviseConnect(LONG cookie) = 0;                        // 11
    virtual HRESULT onAdviseDisconnect(VARIANT callbackFn, LONG* cookie) = 0;  // 12
    virtual HRESULT onUnadviseDisconnect(LONG cookie) = 0;                     // 13
    // The id jumps from 13 to 23 while the vtable goes on with position 14. One file is described
    // per call, with overWrite as the caller's permission going in and fileExists as the finding
    // coming out, so a caller can learn of an existing file and call again with another
    // permission.
    virtual HRESULT transferAddFile(VARIANT varSourceFilePath, LONG lSourceType,
                                    VARIANT varDestinationFilePath, LONG lDestinationType,
                                    LONG lSourceSize, LONG overWrite, LONG* fileExists) = 0;  // 23
    virtual HRESULT transferCancel() = 0;                                                     // 34
    // The unadvise method comes before its advise method here, id 35 ahead of 36, the other way
    // round from the remaining pairs. Putting them in the usual order would swap two vtable slots
    // under callers that go by position.
    virtual HRESULT unadviseOnContentTransferProgress(LONG cookie) = 0;                       // 35
    virtual HRESULT adviseOnContentTransferProgress(VARIANT callbackFn, LONG* cookie) = 0;    // 36
    // Takes no list, so it works on what earlier transferAddFile calls left in the object. Add the
    // files first; transferFilesInQueue gives the number waiting.
    virtual HRESULT transferStart() = 0;                                                      // 37
    // The result is a signed 32-bit LONG, whatever the prefix in pulSize suggests, so the largest
    // number it can carry is 2,147,483,647. transferGetDiskTotalSpace has the same range, which
    // allows the two to be compared directly.
    virtual HRESULT transferGetDiskFreeSpace(VARIANT varFilePath, LONG lLocationType,
                                             LONG* pulSize) = 0;  // 40
    virtual HRESULT transferGetDiskTotalSpace(VARIANT varFilePath, LONG lLocationType,
                                              LONG* pulSize) = 0;           // 41
    // Entered as a method, while get_sessionIsAnyConnected right below is a property. A late-bound
    // caller needs a call for the one and a plain read for the other.
    virtual HRESULT sessionGetSessionID(LONG* pulSessionID) = 0;            // 42
    virtual HRESULT get_sessionIsAnyConnected(LONG* pVal) = 0;              // 43
    virtual HRESULT transChangeVolumeLevel(LONG lVolumePercentage) = 0;     // 44
    virtual HRESULT transferFilesInQueue(LONG* nFiles) = 0;                 // 45
    // Takes the code as ULONG, while the connection events carry theirs as a signed long. Convert
    // by cast, which keeps the bits: -1 becomes 4,294,967,295, the same 32 bits. The text is
    // returned in a VARIANT for the caller to clear.
    virtual HRESULT getErrorString(ULONG lPCERR, VARIANT* pvarString) = 0;  // 46
    // The first of six change callbacks, ids 47 to 52, whose unadvise methods follow in the same
    // order as 53 to 58. The id for removal is thus the id for registration plus six: mute state
    // 47 and 53, volume level 52 and 58. Each registration has its own cookie.
    virtual HRESULT onAdviseOnTransChange_MuteState(VARIANT varCallbackFn,
                                                    LONG* plCookie) = 0;  // 47
    virtual HRESULT onAdviseOnTransChange_PlayRecord(VARIANT varCallbackFn,
                                                     LONG* plCookie) = 0;  // 48
    virtual HRESULT onAdviseOnTransChange_PlaylistIndex(VARIANT varCallbackFn,
                                                        LONG* plCookie) = 0;  // 49
    virtual HRESULT onAdviseOnTransChange_RepeatState(VARIANT varCallbackFn,
                                                      LONG* plCookie) = 0;  // 50
    virtual HRESULT onAdviseOnTransChange_TrackTime(VARIANT varCallbackFn,
                                                    LONG* plCookie) = 0;  // 51
    virtual HRESULT onAdviseOnTransChange_VolumeLevel(VARIANT varCallbackFn,
                                                      LONG* plCookie) = 0;    // 52
    // All six removal methods take one LONG, so passing a cookie to the wrong one compiles. Store
    // each cookie under the name of its event, not in a bare list.
    virtual HRESULT onUnadviseOnTransChange_MuteState(LONG lCookie) = 0;      // 53
    virtual HRESULT onUnadviseOnTransChange_PlayRecord(LONG lCookie) = 0;     // 54
    virtual HRESULT onUnadviseOnTransChange_PlaylistIndex(LONG lCookie) = 0;  // 55
    virtual HRESULT onUnadviseOnTransChange_RepeatState(LONG lCookie) = 0;    // 56
    virtual HRESULT onUnadviseOnTransChange_TrackTime(LONG lCookie) = 0;      // 57
    virtual HRESULT onUnadviseOnTransChange_VolumeLevel(LONG lCookie) = 0;    // 58
    // A number, whereas getFirmwareVersion further down returns text. DISPID_onConnect also
    // delivers a version number with the event, so a listener does not have to read one
    // separately.
    virtual HRESULT get_versionID(LONG* pVal) = 0;                            // 59
    virtual HRESULT playlistGetSize(LONG* plSize) = 0;                        // 60
    virtual HRESULT playlistClearAllSongs() = 0;                              // 61
    // An index names a place in the list, not a song, so one obtained before another insertion or
    // removal may point elsewhere. playlistGetIndex finds the current place from the song's DML
    // string.
    virtual HRESULT playlistClearSingleSong(LONG lSongIndex) = 0;             // 62
    virtual HRESULT playlistLoadPlayList(BSTR bstrDML) = 0;                   // 63
    virtual HRESULT playlistInsertSingleSong(LONG lIndex, BSTR bstrDML) = 0;  // 64
    // With playlistGetIndex this forms a pair: index to string here, string to index there. The
    // string is allocated for the caller, who frees it on each round of a loop over
    // playlistGetSize entries.
    virtual HRESULT playlistGetDML(LONG lIndex, BSTR* pbstrDML) = 0;          // 65
    virtual HRESULT playlistGetIndex(BSTR bstrDML, LONG* plIndex) = 0;        // 66
    virtual HRESULT prefsGetRecordingTypes(VARIANT* pvarSourceType) = 0;      // 67
    virtual HRESULT prefsGetRecordingFormats(VARIANT* pvarFormatTypes) = 0;   // 68
    // Needs a source type and a format type, so the answers of prefsGetRecordingTypes and
    // prefsGetRecordingFormats come first. The bit rates belong to that one combination and have
    // to be asked for again when either choice changes.
    virtual HRESULT prefsGetRecordingBitRates(LONG lSourceType, LONG lFormatType,
                                              VARIANT* pvarBitRates) = 0;  // 69
    virtual HRESULT getCommMgrState(ULONG mode, ULONG* state) = 0;         // 70
    // Five ULONGs in a row are interchangeable to the compiler: source type, source number,
    // format, channels, bit rate. prefsGetActiveRecording reads the settings back in a single
    // VARIANT, so a round trip has to unpack and reorder them. Source and format are signed LONG
    // in prefsGetRecordingBitRates, hence the casts between the two.
    virtual HRESULT prefsSetActiveRecording(ULONG ulSourceType, ULONG ulSourceNumber,
                                            ULONG ulFormatType, ULONG ulChannels, ULONG ulBitRate,
                                            BSTR bstrDestinationDML) = 0;                      // 71
    // Both flags are LONG, with bUserPickFile before bAsync. Compare such flags with zero and not
    // with 1, because an Automation true value converted to LONG arrives as -1.
    virtual HRESULT firmwareUpdate(BSTR strFile, LONG bUserPickFile, LONG bAsync) = 0;         // 72
    virtual HRESULT SetRecordingSourceFile(BSTR bstrDML) = 0;                                  // 73
    // A readable and writable property in VARIANT form. currentSong, currentSongIndex and
    // totalNoOfSongs are three independent properties with ids 74 to 76, so a caller that changes
    // one has to think about the other two.
    virtual HRESULT get_currentSong(VARIANT* pVal) = 0;                                        // 74
    virtual HRESULT put_currentSong(VARIANT value) = 0;                                        // 74
    virtual HRESULT get_currentSongIndex(LONG* pVal) = 0;                                      // 75
    virtual HRESULT put_currentSongIndex(LONG value) = 0;                                      // 75
    // Since there is a setter, the number can be put there from outside and is not necessarily a
    // fresh count. playlistGetSize is the method that asks for a playlist's size.
    virtual HRESULT get_totalNoOfSongs(LONG* pVal) = 0;                                        // 76
    virtual HRESULT put_totalNoOfSongs(LONG value) = 0;                                        // 76
    virtual HRESULT onAdviseOnRecordDone(VARIANT varCallbackFn, LONG* plCookie) = 0;           // 77
    // Spelled with a capital A, onUnAdvise, as are ids 80 and 83, while the transport and
    // connection events use onUnadvise. C++ callers have to match the spelling of the event at
    // hand.
    virtual HRESULT onUnAdviseOnRecordDone(LONG cookie) = 0;                                   // 78
    virtual HRESULT onAdviseOnRecordStatus(VARIANT varCallbackFn, LONG* plCookie) = 0;         // 79
    virtual HRESULT onUnAdviseOnRecordStatus(LONG cookie) = 0;                                 // 80
    virtual HRESULT stopRecord() = 0;                                                          // 81
    virtual HRESULT onAdviseOnDlgProgWndClose(VARIANT varCallbackFn, LONG* plCookie) = 0;      // 82
    virtual HRESULT onUnAdviseOnDlgProgWndClose(LONG cookie) = 0;                              // 83
    virtual HRESULT getPortableID(BSTR* pVal) = 0;                                             // 84
    virtual HRESULT get_recordingType(LONG* pVal) = 0;                                         // 85
    virtual HRESULT put_recordingType(LONG value) = 0;                                         // 85
    virtual HRESULT getFirmwareVersion(BSTR* pVal) = 0;                                        // 86
    // Returns in one VARIANT what prefsSetActiveRecording takes as six separate arguments. The
    // caller clears it and depends on the implementation's layout inside.
    virtual HRESULT prefsGetActiveRecording(VARIANT* recPrefs) = 0;                            // 87
    // The one place in this header that uses VARIANT_BOOL and not LONG for a yes or no. It is 16
    // bits wide and true is -1, so compare with VARIANT_FALSE; a test for 1 would miss a true
    // value.
    virtual HRESULT get_firstPortableConnectionMade(VARIANT_BOOL* pVal) = 0;                   // 88
    virtual HRESULT put_firstPortableConnectionMade(VARIANT_BOOL value) = 0;                   // 88
    // The size is a signed 32-bit LONG, so 2,147,483,647 is the highest value that fits. The file
    // is named by a DML string, the same kind of name that playlistGetDML returns.
    virtual HRESULT getFileSize(BSTR bstrDML, LONG* plFileSize) = 0;                           // 89
    // The existence reply is in plExists and not in the HRESULT. Treat the number as valid only if
    // the call itself succeeded.
    virtual HRESULT verifyDirectory(BSTR bstrDML, LONG* plExists) = 0;                         // 90
    virtual HRESULT get_hasBootBlock(LONG* pVal) = 0;                                          // 91
    virtual HRESULT transGetVolumeLevel(LONG* plVolumeLevel) = 0;                              // 92
    // Gives the bound for a loop over getVolumeDML. The volumes may change between two calls, so
    // the result of each getVolumeDML call should still be checked inside the loop.
    virtual HRESULT getVolumeCount(LONG* plVolumeCount) = 0;                                   // 93
    virtual HRESULT getVolumeDML(LONG lVolumeIndex, BSTR* bstrDML) = 0;                        // 94
    // The file name is an input in the receiving call as well as in the sending one, so the caller
    // decides on the file in both directions. The signatures are the same, and only the method
    // name tells which way the data goes.
    virtual HRESULT paramReceiveParameterFile(ULONG ulParameter, BSTR bstrParameterFile) = 0;  // 95
    virtual HRESULT paramSendParameterFile(ULONG ulParameter, BSTR bstrParameterFile) = 0;     // 96
    virtual HRESULT paramDeleteParameter(ULONG ulParameter) = 0;                               // 97
    // Read-only, like alternateFolder, photoFolder and playlistFolder: the table has no propPut
    // entry for any of the four. Each read gives the caller a new string to free.
    virtual HRESULT get_musicFolder(BSTR* pVal) = 0;                                           // 99
    virtual HRESULT get_alternateFolder(BSTR* pVal) = 0;                                   // 100
    // Another run of registrations whose removal ids lie at a fixed distance, this time eight: 101
    // and 109, 102 and 110, 103 and 111, 107 and 115. The unused ids between them do not show in
    // the vtable, where the eight methods stand next to each other.
    virtual HRESULT onAdviseRecoveryDone(VARIANT callbackFn, LONG* cookie) = 0;            // 101
    virtual HRESULT onAdviseFMImageNotFound(VARIANT callbackFn, LONG* cookie) = 0;         // 102
    virtual HRESULT onAdviseRegionalFileNotFound(VARIANT callbackFn, LONG* cookie) = 0;    // 103
    virtual HRESULT onAdvisePBDatabaseFileNotFound(VARIANT callbackFn, LONG* cookie) = 0;  // 107
    virtual HRESULT onUnadviseRecoveryDone(LONG cookie) = 0;                               // 109
    virtual HRESULT onUnadviseFMImageNotFound(LONG cookie) = 0;                            // 110
    virtual HRESULT onUnadviseRegionalFileNotFound(LONG cookie) = 0;                       // 111
    virtual HRESULT onUnadvisePBDatabaseFileNotFound(LONG cookie) = 0;                     // 115
    virtual HRESULT RecoverMBX(BSTR bstrDrvLetter) = 0;                                    // 117
    virtual HRESULT invokeFrmImageDownloadDlg() = 0;                                       // 120
    // A property without a setter, suited to a check before other calls. It describes the moment
    // of reading, so a later call can still fail and its HRESULT has to be checked.
    virtual HRESULT get_portableReady(LONG* ready) = 0;                                    // 121
    // Reports in two ways, through the HRESULT and through err. A success code alone does not say
    // that err is zero, so look at both.
    virtual HRESULT restoreFrmImage(LONG* err) = 0;                                        // 122
    virtual HRESULT get_photoFolder(BSTR* pVal) = 0;                                       // 123
    virtual HRESULT get_playlistFolder(BSTR* pVal) = 0;                                    // 124
    // A separate member from transferCancel, id 34, and without arguments like it. The two are not
    // interchangeable merely because their signatures match.
    virtual HRESULT transferClear() = 0;                                                   // 125
    // Count and list are fetched by two calls, this one and getMissingFiles. If another transfer
    // runs in between, they may no longer agree, so size any loop by the list itself.
    virtual HRESULT sourceNotFoundCount(LONG* plSourceFileNotFound) = 0;                   // 126
    virtual HRESULT getMissingFiles(VARIANT* pMissingFiles) = 0;                           // 127
    virtual HRESULT getDeviceNodeID(BSTR* deviceNodeID) = 0;                               // 128
    // The last member, own method 102 under id 129: 32 ids are unused and five setters share an id
    // with their getter, which gives 129 - 32 + 5 = 102.
    virtual HRESULT refreshMBX(LONG opCode) = 0;                                           // 129

  protected:
    ~IPCPortable6_CE001() = default;
};
// The explicit ids in the table are what keep the gaps: entries are not numbered by their place in
// the list. When adding one, take an id above 129, because a gap may not be as free for existing
// callers as it looks here.
TALMO_DECLARE_IID(IPCPortable6_CE001, "{BE239469-4749-4E78-8ED6-0AF1067C9759}")
TALMO_DISPATCH_TABLE(
    IPCPortable6_CE001, talmo::com::method<&IPCPortable6_CE001::transPlay>(1, u"transPlay"),
    talmo::com::method<&IPCPortable6_CE001::transStop>(2, u"transStop"),
    talmo::com::method<&IPCPortable6_CE001::transPlayPrevious>(3, u"transPlayPrevious"),
    talmo::com::method<&IPCPortable6_CE001::transPlayNext>(4, u"transPlayNext"),
    talmo::com::method<&IPCPortable6_CE001::transTogglePause>(5, u"transTogglePause"),
    talmo::com::method<&IPCPortable6_CE001::transToggleMute>(6, u"transToggleMute"),
    talmo::com::method<&IPCPortable6_CE001::transToggleRecord>(7, u"transToggleRecord"),
    talmo::com::method<&IPCPortable6_CE001::transToggleFastForward>(8, u"transToggleFastForward"),
    talmo::com::method<&IPCPortable6_CE001::transToggleRewind>(9, u"transToggleRewind"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseConnect>(10, u"onAdviseConnect"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseConnect>(11, u"onUnadviseConnect"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseDisconnect>(12, u"onAdviseDisconnect"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseDisconnect>(13, u"onUnadviseDisconnect"),
    talmo::com::method<&IPCPortable6_CE001::transferAddFile>(23, u"transferAddFile"),
    talmo::com::method<&IPCPortable6_CE001::transferCancel>(34, u"transferCancel"),
    talmo::com::method<&IPCPortable6_CE001::unadviseOnContentTransferProgress>(
        35, u"unadviseOnContentTransferProgress"),
    talmo::com::method<&IPCPortable6_CE001::adviseOnContentTransferProgress>(
        36, u"adviseOnContentTransferProgress"),
    talmo::com::method<&IPCPortable6_CE001::transferStart>(37, u"transferStart"),
    talmo::com::method<&IPCPortable6_CE001::transferGetDiskFreeSpace>(40,
                                                                      u"transferGetDiskFreeSpace"),
    talmo::com::method<&IPCPortable6_CE001::transferGetDiskTotalSpace>(
        41, u"transferGetDiskTotalSpace"),
    talmo::com::method<&IPCPortable6_CE001::sessionGetSessionID>(42, u"sessionGetSessionID"),
    talmo::com::propGet<&IPCPortable6_CE001::get_sessionIsAnyConnected>(43,
                                                                        u"sessionIsAnyConnected"),
    talmo::com::method<&IPCPortable6_CE001::transChangeVolumeLevel>(44, u"transChangeVolumeLevel"),
    talmo::com::method<&IPCPortable6_CE001::transferFilesInQueue>(45, u"transferFilesInQueue"),
    talmo::com::method<&IPCPortable6_CE001::getErrorString>(46, u"getErrorString"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseOnTransChange_MuteState>(
        47, u"onAdviseOnTransChange_MuteState"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseOnTransChange_PlayRecord>(
        48, u"onAdviseOnTransChange_PlayRecord"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseOnTransChange_PlaylistIndex>(
        49, u"onAdviseOnTransChange_PlaylistIndex"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseOnTransChange_RepeatState>(
        50, u"onAdviseOnTransChange_RepeatState"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseOnTransChange_TrackTime>(
        51, u"onAdviseOnTransChange_TrackTime"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseOnTransChange_VolumeLevel>(
        52, u"onAdviseOnTransChange_VolumeLevel"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseOnTransChange_MuteState>(
        53, u"onUnadviseOnTransChange_MuteState"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseOnTransChange_PlayRecord>(
        54, u"onUnadviseOnTransChange_PlayRecord"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseOnTransChange_PlaylistIndex>(
        55, u"onUnadviseOnTransChange_PlaylistIndex"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseOnTransChange_RepeatState>(
        56, u"onUnadviseOnTransChange_RepeatState"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseOnTransChange_TrackTime>(
        57, u"onUnadviseOnTransChange_TrackTime"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseOnTransChange_VolumeLevel>(
        58, u"onUnadviseOnTransChange_VolumeLevel"),
    talmo::com::propGet<&IPCPortable6_CE001::get_versionID>(59, u"versionID"),
    talmo::com::method<&IPCPortable6_CE001::playlistGetSize>(60, u"playlistGetSize"),
    talmo::com::method<&IPCPortable6_CE001::playlistClearAllSongs>(61, u"playlistClearAllSongs"),
    talmo::com::method<&IPCPortable6_CE001::playlistClearSingleSong>(62,
                                                                     u"playlistClearSingleSong"),
    talmo::com::method<&IPCPortable6_CE001::playlistLoadPlayList>(63, u"playlistLoadPlayList"),
    talmo::com::method<&IPCPortable6_CE001::playlistInsertSingleSong>(64,
                                                                      u"playlistInsertSingleSong"),
    talmo::com::method<&IPCPortable6_CE001::playlistGetDML>(65, u"playlistGetDML"),
    talmo::com::method<&IPCPortable6_CE001::playlistGetIndex>(66, u"playlistGetIndex"),
    talmo::com::method<&IPCPortable6_CE001::prefsGetRecordingTypes>(67, u"prefsGetRecordingTypes"),
    talmo::com::method<&IPCPortable6_CE001::prefsGetRecordingFormats>(68,
                                                                      u"prefsGetRecordingFormats"),
    talmo::com::method<&IPCPortable6_CE001::prefsGetRecordingBitRates>(
        69, u"prefsGetRecordingBitRates"),
    talmo::com::method<&IPCPortable6_CE001::getCommMgrState>(70, u"getCommMgrState"),
    talmo::com::method<&IPCPortable6_CE001::prefsSetActiveRecording>(71,
                                                                     u"prefsSetActiveRecording"),
    talmo::com::method<&IPCPortable6_CE001::firmwareUpdate>(72, u"firmwareUpdate"),
    talmo::com::method<&IPCPortable6_CE001::SetRecordingSourceFile>(73, u"SetRecordingSourceFile"),
    talmo::com::propGet<&IPCPortable6_CE001::get_currentSong>(74, u"currentSong"),
    talmo::com::propPut<&IPCPortable6_CE001::put_currentSong>(74, u"currentSong"),
    talmo::com::propGet<&IPCPortable6_CE001::get_currentSongIndex>(75, u"currentSongIndex"),
    talmo::com::propPut<&IPCPortable6_CE001::put_currentSongIndex>(75, u"currentSongIndex"),
    talmo::com::propGet<&IPCPortable6_CE001::get_totalNoOfSongs>(76, u"totalNoOfSongs"),
    talmo::com::propPut<&IPCPortable6_CE001::put_totalNoOfSongs>(76, u"totalNoOfSongs"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseOnRecordDone>(77, u"onAdviseOnRecordDone"),
    talmo::com::method<&IPCPortable6_CE001::onUnAdviseOnRecordDone>(78, u"onUnAdviseOnRecordDone"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseOnRecordStatus>(79, u"onAdviseOnRecordStatus"),
    talmo::com::method<&IPCPortable6_CE001::onUnAdviseOnRecordStatus>(80,
                                                                      u"onUnAdviseOnRecordStatus"),
    talmo::com::method<&IPCPortable6_CE001::stopRecord>(81, u"stopRecord"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseOnDlgProgWndClose>(
        82, u"onAdviseOnDlgProgWndClose"),
    talmo::com::method<&IPCPortable6_CE001::onUnAdviseOnDlgProgWndClose>(
        83, u"onUnAdviseOnDlgProgWndClose"),
    talmo::com::method<&IPCPortable6_CE001::getPortableID>(84, u"getPortableID"),
    talmo::com::propGet<&IPCPortable6_CE001::get_recordingType>(85, u"recordingType"),
    talmo::com::propPut<&IPCPortable6_CE001::put_recordingType>(85, u"recordingType"),
    talmo::com::method<&IPCPortable6_CE001::getFirmwareVersion>(86, u"getFirmwareVersion"),
    talmo::com::method<&IPCPortable6_CE001::prefsGetActiveRecording>(87,
                                                                     u"prefsGetActiveRecording"),
    talmo::com::propGet<&IPCPortable6_CE001::get_firstPortableConnectionMade>(
        88, u"firstPortableConnectionMade"),
    talmo::com::propPut<&IPCPortable6_CE001::put_firstPortableConnectionMade>(
        88, u"firstPortableConnectionMade"),
    talmo::com::method<&IPCPortable6_CE001::getFileSize>(89, u"getFileSize"),
    talmo::com::method<&IPCPortable6_CE001::verifyDirectory>(90, u"verifyDirectory"),
    talmo::com::propGet<&IPCPortable6_CE001::get_hasBootBlock>(91, u"hasBootBlock"),
    talmo::com::method<&IPCPortable6_CE001::transGetVolumeLevel>(92, u"transGetVolumeLevel"),
    talmo::com::method<&IPCPortable6_CE001::getVolumeCount>(93, u"getVolumeCount"),
    talmo::com::method<&IPCPortable6_CE001::getVolumeDML>(94, u"getVolumeDML"),
    talmo::com::method<&IPCPortable6_CE001::paramReceiveParameterFile>(
        95, u"paramReceiveParameterFile"),
    talmo::com::method<&IPCPortable6_CE001::paramSendParameterFile>(96, u"paramSendParameterFile"),
    talmo::com::method<&IPCPortable6_CE001::paramDeleteParameter>(97, u"paramDeleteParameter"),
    talmo::com::propGet<&IPCPortable6_CE001::get_musicFolder>(99, u"musicFolder"),
    talmo::com::propGet<&IPCPortable6_CE001::get_alternateFolder>(100, u"alternateFolder"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseRecoveryDone>(101, u"onAdviseRecoveryDone"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseFMImageNotFound>(102,
                                                                     u"onAdviseFMImageNotFound"),
    talmo::com::method<&IPCPortable6_CE001::onAdviseRegionalFileNotFound>(
        103, u"onAdviseRegionalFileNotFound"),
    talmo::com::method<&IPCPortable6_CE001::onAdvisePBDatabaseFileNotFound>(
        107, u"onAdvisePBDatabaseFileNotFound"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseRecoveryDone>(109, u"onUnadviseRecoveryDone"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseFMImageNotFound>(
        110, u"onUnadviseFMImageNotFound"),
    talmo::com::method<&IPCPortable6_CE001::onUnadviseRegionalFileNotFound>(
        111, u"onUnadviseRegionalFileNotFound"),
    talmo::com::method<&IPCPortable6_CE001::onUnadvisePBDatabaseFileNotFound>(
        115, u"onUnadvisePBDatabaseFileNotFound"),
    talmo::com::method<&IPCPortable6_CE001::RecoverMBX>(117, u"RecoverMBX"),
    talmo::com::method<&IPCPortable6_CE001::invokeFrmImageDownloadDlg>(
        120, u"invokeFrmImageDownloadDlg"),
    talmo::com::propGet<&IPCPortable6_CE001::get_portableReady>(121, u"portableReady"),
    talmo::com::method<&IPCPortable6_CE001::restoreFrmImage>(122, u"restoreFrmImage"),
    talmo::com::propGet<&IPCPortable6_CE001::get_photoFolder>(123, u"photoFolder"),
    talmo::com::propGet<&IPCPortable6_CE001::get_playlistFolder>(124, u"playlistFolder"),
    talmo::com::method<&IPCPortable6_CE001::transferClear>(125, u"transferClear"),
    talmo::com::method<&IPCPortable6_CE001::sourceNotFoundCount>(126, u"sourceNotFoundCount"),
    talmo::com::method<&IPCPortable6_CE001::getMissingFiles>(127, u"getMissingFiles"),
    talmo::com::method<&IPCPortable6_CE001::getDeviceNodeID>(128, u"getDeviceNodeID"),
    talmo::com::method<&IPCPortable6_CE001::refreshMBX>(129, u"refreshMBX"))

// The preferences and content sync interfaces; their members come with the objects' behaviour.
struct IPCPreferences6_CE001 : IDispatch {
    // Every property of this interface is a BSTR, including those that stand for a switch or a
    // number. Callers convert on both sides, and a value such as a port is written as text,
    // "8080", not as a LONG.
    virtual HRESULT get_autoCDPlay(BSTR* pVal) = 0;                                         // 1
    virtual HRESULT put_autoCDPlay(BSTR value) = 0;                                         // 1
    virtual HRESULT get_availableReclaimFileTypes(BSTR* pVal) = 0;                          // 2
    // bSuccess holds the outcome of the action, the HRESULT that of the call. One flag stands for
    // the whole string of file types, so after a failure read reclaimedFileTypes to see where
    // things stand.
    virtual HRESULT reclaimFileTypes(BSTR fileTypes, LONG* bSuccess) = 0;                   // 3
    virtual HRESULT get_reclaimedFileTypes(BSTR* pVal) = 0;                                 // 4
    // Has the same signature as reclaimFileTypes, so the method name alone decides the direction.
    // The string is an input and stays with the caller.
    virtual HRESULT revertFileTypes(BSTR fileTypes, LONG* bSuccess) = 0;                    // 5
    // Writable, while currentCDRWDriveName below has only a getter. A drive is therefore selected
    // by its letter, and the name can be read but not set.
    virtual HRESULT get_currentCDWDriveLetter(BSTR* pVal) = 0;                              // 6
    virtual HRESULT put_currentCDWDriveLetter(BSTR value) = 0;                              // 6
    // Letters and names come as two separate strings from two properties. A caller that shows them
    // together has to read both and match the entries itself.
    virtual HRESULT get_availableCDRWDriveLetters(BSTR* pVal) = 0;                          // 7
    virtual HRESULT get_availableCDRWDriveNames(BSTR* pVal) = 0;                            // 8
    virtual HRESULT get_currentCDRWDriveName(BSTR* pVal) = 0;                               // 9
    // The choices are read here and the selected speed is set through currentCDRWWriteSpeed. Write
    // modes, ids 13 and 14, follow the same pattern of a read-only list and a writable current
    // value.
    virtual HRESULT get_currentAvailableCDRWWriteSpeeds(BSTR* pVal) = 0;                    // 10
    virtual HRESULT get_currentCDRWWriteSpeed(BSTR* pVal) = 0;                              // 11
    virtual HRESULT put_currentCDRWWriteSpeed(BSTR value) = 0;                              // 11
    virtual HRESULT get_CDRWWriteSpeedUnits(BSTR* pVal) = 0;                                // 12
    virtual HRESULT get_currentCDDriveAvailableWriteModes(BSTR* pVal) = 0;                  // 13
    virtual HRESULT get_currentCDDriveWriteMode(BSTR* pVal) = 0;                            // 14
    virtual HRESULT put_currentCDDriveWriteMode(BSTR value) = 0;                            // 14
    virtual HRESULT get_recordingLocation(BSTR* pVal) = 0;                                  // 15
    virtual HRESULT put_recordingLocation(BSTR value) = 0;                                  // 15
    // The encoder itself comes two ids later, as currentEncoder. The available bit rates are those
    // of the current encoder by name, so set the encoder first, then read the list, and set the
    // bit rate last.
    virtual HRESULT get_currentEncoderBitrate(BSTR* pVal) = 0;                              // 16
    virtual HRESULT put_currentEncoderBitrate(BSTR value) = 0;                              // 16
    virtual HRESULT get_currentEncoderAvailableBitrates(BSTR* pVal) = 0;                    // 17
    virtual HRESULT get_currentEncoder(BSTR* pVal) = 0;                                     // 18
    virtual HRESULT put_currentEncoder(BSTR value) = 0;                                     // 18
    virtual HRESULT get_availableEncoders(BSTR* pVal) = 0;                                  // 19
    // The first of six writable settings in a row, ids 20 to 25. Each takes two vtable slots, so
    // this group alone widens the distance between position and id by six.
    virtual HRESULT get_LockboxProxyAuth(BSTR* pVal) = 0;                                   // 20
    virtual HRESULT put_LockboxProxyAuth(BSTR value) = 0;                                   // 20
    virtual HRESULT get_LockboxProxyPort(BSTR* pVal) = 0;                                   // 21
    virtual HRESULT put_LockboxProxyPort(BSTR value) = 0;                                   // 21
    virtual HRESULT get_LockboxProxyServer(BSTR* pVal) = 0;                                 // 22
    virtual HRESULT put_LockboxProxyServer(BSTR value) = 0;                                 // 22
    virtual HRESULT get_LockboxQuality(BSTR* pVal) = 0;                                     // 23
    virtual HRESULT put_LockboxQuality(BSTR value) = 0;                                     // 23
    virtual HRESULT get_LockboxEmailPasswd(BSTR* pVal) = 0;                                 // 24
    virtual HRESULT put_LockboxEmailPasswd(BSTR value) = 0;                                 // 24
    virtual HRESULT get_LockboxEmailID(BSTR* pVal) = 0;                                     // 25
    virtual HRESULT put_LockboxEmailID(BSTR value) = 0;                                     // 25
    // A value is addressed by key and value name, with the data last. All three arguments are
    // strings, so a swapped pair compiles and would write under the wrong name.
    virtual HRESULT setRegStringValue(BSTR regKey, BSTR regValueName, BSTR regValue) = 0;   // 26
    // The type has to be known beforehand, as there is one reader for strings and another for
    // LONGs. isRegStringValue, id 37, takes the same key and name and answers in a LONG.
    virtual HRESULT getRegStringValue(BSTR regKey, BSTR regValueName, BSTR* regValue) = 0;  // 27
    virtual HRESULT setRegLongValue(BSTR regKey, BSTR regValueName, LONG regValue) = 0;     // 28
    virtual HRESULT getRegLongValue(BSTR regKey, BSTR regValueName, LONG* regValue) = 0;    // 29
    // Returns a number of names at once, hence the VARIANT. It takes a key but no value name, as
    // it looks at the level below the key and not at the values in it.
    virtual HRESULT getSubKeyNames(BSTR regKey, VARIANT* regSubKeys) = 0;                   // 30
    virtual HRESULT get_PCContentSyncDefaultDir(BSTR* pVal) = 0;                            // 31
    virtual HRESULT put_PCContentSyncDefaultDir(BSTR value) = 0;                            // 31
    virtual HRESULT get_PortableContentSyncDefaultDir(BSTR* pVal) = 0;                      // 32
    virtual HRESULT put_PortableContentSyncDefaultDir(BSTR value) = 0;                      // 32
    virtual HRESULT get_EnableAutoContentSync(BSTR* pVal) = 0;                              // 33
    virtual HRESULT put_EnableAutoContentSync(BSTR value) = 0;                              // 33
    virtual HRESULT get_DownloadDefaultDir(BSTR* pVal) = 0;                                 // 34
    virtual HRESULT put_DownloadDefaultDir(BSTR value) = 0;                                 // 34
    // The starting path goes in and the chosen one comes back as a string the caller frees. Set
    // the receiving pointer to null first, so that an outcome without a choice can be told from
    // one with a path.
    virtual HRESULT browseForFolder(BSTR defPath, BSTR* retPath) = 0;                       // 35
    virtual HRESULT get_PCContentSlideShowDefaultDir(BSTR* pVal) = 0;                       // 36
    virtual HRESULT put_PCContentSlideShowDefaultDir(BSTR value) = 0;                       // 36
    virtual HRESULT isRegStringValue(BSTR regKey, BSTR regValueName, LONG* pVal) = 0;       // 37
    // Takes the same arguments as isRegStringValue right above, so picking the wrong one of the
    // two compiles and deletes instead of asking. It is own method 56 under id 38, because 18 of
    // the properties have a setter.
    virtual HRESULT delRegStringValue(BSTR regKey, BSTR regValueName, LONG* pVal) = 0;      // 38

  protected:
    ~IPCPreferences6_CE001() = default;
};
// The interface below position 1 alternates getters and setters, so the table is the place to see
// which settings are writable: those with a propPut entry beside the propGet entry of the same id.
TALMO_DECLARE_IID(IPCPreferences6_CE001, "{2D6DB5C8-7C23-4B4B-98B3-DE0699FA8931}")
TALMO_DISPATCH_TABLE(
    IPCPreferences6_CE001,
    talmo::com::propGet<&IPCPreferences6_CE001::get_autoCDPlay>(1, u"autoCDPlay"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_autoCDPlay>(1, u"autoCDPlay"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_availableReclaimFileTypes>(
        2, u"availableReclaimFileTypes"),
    talmo::com::method<&IPCPreferences6_CE001::reclaimFileTypes>(3, u"reclaimFileTypes"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_reclaimedFileTypes>(4, u"reclaimedFileTypes"),
    talmo::com::method<&IPCPreferences6_CE001::revertFileTypes>(5, u"revertFileTypes"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_currentCDWDriveLetter>(
        6, u"currentCDWDriveLetter"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_currentCDWDriveLetter>(
        6, u"currentCDWDriveLetter"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_availableCDRWDriveLetters>(
        7, u"availableCDRWDriveLetters"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_availableCDRWDriveNames>(
        8, u"availableCDRWDriveNames"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_currentCDRWDriveName>(9,
                                                                          u"currentCDRWDriveName"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_currentAvailableCDRWWriteSpeeds>(
        10, u"currentAvailableCDRWWriteSpeeds"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_currentCDRWWriteSpeed>(
        11, u"currentCDRWWriteSpeed"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_currentCDRWWriteSpeed>(
        11, u"currentCDRWWriteSpeed"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_CDRWWriteSpeedUnits>(12,
                                                                         u"CDRWWriteSpeedUnits"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_currentCDDriveAvailableWriteModes>(
        13, u"currentCDDriveAvailableWriteModes"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_currentCDDriveWriteMode>(
        14, u"currentCDDriveWriteMode"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_currentCDDriveWriteMode>(
        14, u"currentCDDriveWriteMode"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_recordingLocation>(15, u"recordingLocation"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_recordingLocation>(15, u"recordingLocation"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_currentEncoderBitrate>(
        16, u"currentEncoderBitrate"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_currentEncoderBitrate>(
        16, u"currentEncoderBitrate"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_currentEncoderAvailableBitrates>(
        17, u"currentEncoderAvailableBitrates"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_currentEncoder>(18, u"currentEncoder"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_currentEncoder>(18, u"currentEncoder"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_availableEncoders>(19, u"availableEncoders"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_LockboxProxyAuth>(20, u"LockboxProxyAuth"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_LockboxProxyAuth>(20, u"LockboxProxyAuth"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_LockboxProxyPort>(21, u"LockboxProxyPort"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_LockboxProxyPort>(21, u"LockboxProxyPort"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_LockboxProxyServer>(22, u"LockboxProxyServer"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_LockboxProxyServer>(22, u"LockboxProxyServer"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_LockboxQuality>(23, u"LockboxQuality"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_LockboxQuality>(23, u"LockboxQuality"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_LockboxEmailPasswd>(24, u"LockboxEmailPasswd"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_LockboxEmailPasswd>(24, u"LockboxEmailPasswd"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_LockboxEmailID>(25, u"LockboxEmailID"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_LockboxEmailID>(25, u"LockboxEmailID"),
    talmo::com::method<&IPCPreferences6_CE001::setRegStringValue>(26, u"setRegStringValue"),
    talmo::com::method<&IPCPreferences6_CE001::getRegStringValue>(27, u"getRegStringValue"),
    talmo::com::method<&IPCPreferences6_CE001::setRegLongValue>(28, u"setRegLongValue"),
    talmo::com::method<&IPCPreferences6_CE001::getRegLongValue>(29, u"getRegLongValue"),
    talmo::com::method<&IPCPreferences6_CE001::getSubKeyNames>(30, u"getSubKeyNames"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_PCContentSyncDefaultDir>(
        31, u"PCContentSyncDefaultDir"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_PCContentSyncDefaultDir>(
        31, u"PCContentSyncDefaultDir"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_PortableContentSyncDefaultDir>(
        32, u"PortableContentSyncDefaultDir"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_PortableContentSyncDefaultDir>(
        32, u"PortableContentSyncDefaultDir"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_EnableAutoContentSync>(
        33, u"EnableAutoContentSync"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_EnableAutoContentSync>(
        33, u"EnableAutoContentSync"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_DownloadDefaultDir>(34, u"DownloadDefaultDir"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_DownloadDefaultDir>(34, u"DownloadDefaultDir"),
    talmo::com::method<&IPCPreferences6_CE001::browseForFolder>(35, u"browseForFolder"),
    talmo::com::propGet<&IPCPreferences6_CE001::get_PCContentSlideShowDefaultDir>(
        36, u"PCContentSlideShowDefaultDir"),
    talmo::com::propPut<&IPCPreferences6_CE001::put_PCContentSlideShowDefaultDir>(
        36, u"PCContentSlideShowDefaultDir"),
    talmo::com::method<&IPCPreferences6_CE001::isRegStringValue>(37, u"isRegStringValue"),
    talmo::com::method<&IPCPreferences6_CE001::delRegStringValue>(38, u"delRegStringValue"))

// The content sync object: mediaType 0 songs, 1 pictures with their related songs.
struct IPCContentSync6_CE001 : IDispatch {
    // The four queries share one signature and differ in the side they look at and in whether they
    // ask for all media or for what is on one side only. mediaType and includeSubDir are both LONG
    // and adjacent: (0, 1) asks for songs with subfolders, (1, 0) for pictures without.
    virtual HRESULT getAllMediaInPCSyncDir(LONG mediaType, LONG includeSubDir,
                                           VARIANT* statInfo) = 0;  // 1
    virtual HRESULT getAllMediaInPortableSyncDir(LONG mediaType, LONG includeSubDir,
                                                 VARIANT* statInfo) = 0;  // 2
    // The "only" queries concern both sides, because a file can be known to be missing elsewhere
    // only by comparison. Their answer is out of date once a sync has run and has to be fetched
    // again.
    virtual HRESULT getMediaOnlyInPCSyncDir(LONG mediaType, LONG includeSubDir,
                                            VARIANT* statInfo) = 0;  // 3
    virtual HRESULT getMediaOnlyInPortableSyncDir(LONG mediaType, LONG includeSubDir,
                                                  VARIANT* statInfo) = 0;  // 4
    // Two id lists are in the signature because mediaType 1 covers pictures together with their
    // songs. Both are BSTR and stand side by side, photoIDs first, so a swap is not caught.
    // Nothing but the HRESULT comes back.
    virtual HRESULT syncPCFromPortable(LONG mediaType, LONG includeSubDir, BSTR photoIDs,
                                       BSTR songids, LONG overWrite) = 0;  // 5
    // Identical in signature to syncPCFromPortable, with the opposite direction of copying. As
    // overWrite is among the arguments, confusing the two could replace files on the wrong side.
    virtual HRESULT syncPortableFromPC(LONG mediaType, LONG includeSubDir, BSTR photoIDs,
                                       BSTR songids, LONG overWrite) = 0;  // 6
    // Names no operation, so a caller cannot cancel one sync and leave another running.
    virtual HRESULT cancelAllSyncOperations() = 0;                         // 7
    // Here overWrite comes first, while in the two sync methods it is the last argument. The
    // differing type of userName makes the compiler catch a swap.
    virtual HRESULT enableEQSync(LONG overWrite, BSTR userName) = 0;       // 8

  protected:
    ~IPCContentSync6_CE001() = default;
};
// This IID differs from the class id and from two event interface ids below only in the eighth
// digit: 52 is this interface, 53 the class, 54 the preferences events, 55 the content sync
// events. Compare all digits when copying one.
TALMO_DECLARE_IID(IPCContentSync6_CE001, "{6C1F0E52-3B8A-4D7E-9F21-8A4C5D3E7B10}")
TALMO_DISPATCH_TABLE(
    IPCContentSync6_CE001,
    talmo::com::method<&IPCContentSync6_CE001::getAllMediaInPCSyncDir>(1,
                                                                       u"getAllMediaInPCSyncDir"),
    talmo::com::method<&IPCContentSync6_CE001::getAllMediaInPortableSyncDir>(
        2, u"getAllMediaInPortableSyncDir"),
    talmo::com::method<&IPCContentSync6_CE001::getMediaOnlyInPCSyncDir>(3,
                                                                        u"getMediaOnlyInPCSyncDir"),
    talmo::com::method<&IPCContentSync6_CE001::getMediaOnlyInPortableSyncDir>(
        4, u"getMediaOnlyInPortableSyncDir"),
    talmo::com::method<&IPCContentSync6_CE001::syncPCFromPortable>(5, u"syncPCFromPortable"),
    talmo::com::method<&IPCContentSync6_CE001::syncPortableFromPC>(6, u"syncPortableFromPC"),
    talmo::com::method<&IPCContentSync6_CE001::cancelAllSyncOperations>(7,
                                                                        u"cancelAllSyncOperations"),
    talmo::com::method<&IPCContentSync6_CE001::enableEQSync>(8, u"enableEQSync"))

// A font as the heading-height query takes it: the handle of its system font (a QFont*).
struct IFont : IUnknown {
    // The handle is a bare pointer without a reference count of its own. Keep the IFont reference
    // while using it, and do not delete the font behind it.
    virtual HRESULT get_hFont(void** handle) = 0;

  protected:
    ~IFont() = default;
};
// getHeadingHeight's argument has to answer to this IID. The IFont and IPicture identities look
// alike but differ in the first groups and in the fourth, 8BBA against 8BBB.
TALMO_DECLARE_IID(IFont, "{BEF6E002-A874-101A-8BBA-00AA00300CAB}")

// A picture as the background query hands it out: its bitmap and size.
struct IPicture : IUnknown {
    // As with the font, what comes back is an untyped pointer, so the caller has to know the type
    // behind it and must hold the picture while using it. Width and height are separate calls,
    // each with its own HRESULT.
    virtual HRESULT get_Handle(void** handle) = 0;
    virtual HRESULT get_Width(LONG* width) = 0;
    virtual HRESULT get_Height(LONG* height) = 0;

  protected:
    ~IPicture() = default;
};
TALMO_DECLARE_IID(IPicture, "{7BF80981-BF32-101A-8BBB-00AA00300CAB}")

TALMO_DEFINE_GUID(CLSID_PCAppCtrl6_CE001, "{70BD24BE-2E1E-4B4D-8587-6B1796E9E51C}");
// A class id says which object to create, an IID which interface to ask it for, and the two are
// not interchangeable. Note the differing names too: the class is PCAppPortable6, the interface
// IPCPortable6.
TALMO_DEFINE_GUID(CLSID_PCAppPortable6_CE001, "{03C1CF76-D37E-45D7-8907-A0FDF16BDE88}");
TALMO_DEFINE_GUID(CLSID_PCContentUtils6_CE001, "{4D080663-2F00-4E42-AA92-A447B1E587B4}");
TALMO_DEFINE_GUID(CLSID_PCPreferences6_CE001, "{9B00C604-C8EE-46AF-B1D3-2C586EF8AA36}");
TALMO_DEFINE_GUID(CLSID_PCContentSync6_CE001, "{6C1F0E53-3B8A-4D7E-9F21-8A4C5D3E7B10}");
// Identifies the type library as a whole. It is used for loading or registering type information
// and cannot be passed to CoCreateInstance in place of a class id.
TALMO_DEFINE_GUID(LIBID_QsDeskView, "{51F69314-EAE6-49BF-AD3F-BA48E5F97968}");

// Event interfaces.
TALMO_DEFINE_GUID(DIID__IPCContentUtilsEvents6_CE001, "{B4E93E43-C997-44FD-AAAF-5DD3AB467AD7}");
// In an Invoke call the arguments lie in reverse order, so a sink finds percent in rgvarg[0], path
// in rgvarg[1] and phase in rgvarg[2]. Reading them in the written order would take the percentage
// for the phase.
inline constexpr DISPID DISPID_onLocalCrawlStatus = 1;  // (long phase, BSTR path, long percent)
inline constexpr DISPID DISPID_onLocalCrawlDone = 2;
// Has the same argument list as the local crawl's status event, so one handler can serve both if
// it keeps the event id to tell them apart.
inline constexpr DISPID DISPID_onPortableCrawlStatus = 3;  // (long phase, BSTR path, long percent)
inline constexpr DISPID DISPID_onPortableCrawlDone = 4;
// The meaning of data depends on the two numbers before it. For hint 7 with subhint 20 it is a
// count, which arrives as text: with three songs, rgvarg[0] is the string "3", rgvarg[1] is 20 and
// rgvarg[2] is 7.
inline constexpr DISPID DISPID_onContentChanged = 5;  // (long hint, long subhint, BSTR data)
inline constexpr DISPID DISPID_utilsInterProcessSongIDs = 6;  // (long hint, long subhint, BSTR ids)
// The numbering starts again at 1 for this interface, so id 1 is a connection here and a crawl
// status on the content events. A sink that serves both has to keep them apart by interface, not
// by id.
TALMO_DEFINE_GUID(DIID__IPCPortableEvents6_CE001, "{9D7FB011-C552-419A-B1CD-644B95F59BC0}");
// Three arguments against two for onDisconnect. As they are stored in reverse, sessionID is
// rgvarg[2] here but rgvarg[1] on disconnect, so a shared handler cannot use one fixed index for
// it.
inline constexpr DISPID DISPID_onConnect = 1;     // (long sessionID, long ulPCERR, long lVersionID)
inline constexpr DISPID DISPID_onDisconnect = 2;  // (long sessionID, long ulPCERR)
inline constexpr DISPID DISPID_onTransferFileProgress = 3;

// Codes the control passes on from the player's device manager. getDeviceDBRecordCount's
// success while a listing of the player rebuilds its database (the count is from before it),
// and the status of a run whose songs' rows the player's full database refused; onContentChanged
// (7, 20) then carries how many songs were copied without a row.
inline constexpr HRESULT kRecordCountBeforeListing = static_cast<HRESULT>(0x0FF90001u);
// The top bit separates the two codes: 0x0FF90001 has it clear and passes SUCCEEDED, 0xCFF90030
// has it set and passes FAILED. The cast is needed because the latter exceeds the signed range; as
// an HRESULT it reads -805765072, which is the number a script would see.
inline constexpr HRESULT kPlayerSongListFull = static_cast<HRESULT>(0xCFF90030u);
// Event interfaces are given as a GUID and member ids without a C++ struct, because events are
// delivered through IDispatch::Invoke and not through a vtable of their own.
TALMO_DEFINE_GUID(DIID__IPCPreferencesEvents6_CE001, "{6C1F0E54-3B8A-4D7E-9F21-8A4C5D3E7B10}");
TALMO_DEFINE_GUID(DIID__IPCContentSyncEvents6_CE001, "{6C1F0E55-3B8A-4D7E-9F21-8A4C5D3E7B10}");

// The name without a version, for callers that want whichever version is registered as current. It
// is UTF-16 text, like BSTR content, so no conversion is needed before the lookup.
inline constexpr const char16_t* kAppCtrlProgId = u"QsDeskView.PCAppCtrl6_CE001";
// Names version 1 explicitly through the ".1" at the end. Both names have to lead to the same
// class when the control is registered, so a change to one usually means a change to the other.
inline constexpr const char16_t* kAppCtrlVersionedProgId = u"QsDeskView.PCAppCtrl6_CE001.1";
