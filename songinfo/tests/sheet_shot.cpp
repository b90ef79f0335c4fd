// Shows one of SongLookup's windows on the display it is given, writes the window's own picture
// (grab) and its place on the screen into a folder, then waits to be ended: the screen test takes
// a shot of the whole display meanwhile and compares the two.
//
//   songlookup_shot WHICH FOLDER     WHICH: match, nomatch, chooser, general, edit
#include <QApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "common/resources.h"
#include "find_music.h"
#include "ui/find_music_sheet.h"
#include "ui/lookup_dialogs.h"
#include "ui/song_lookup_sheet.h"

using namespace talmo::songinfo;

namespace {

// Reads the bytes unchanged, in binary mode; a file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A disc of the service as the chooser reads it.
class ShotDisc : public IIdentifyDisc, public IIdentifyDiscMatch {
  public:
    ShotDisc(std::u16string album, std::u16string artist, LONG track)
        : album_(std::move(album)), artist_(std::move(artist)), track_(track) {}
    // The two bases lie at different addresses, so each interface needs its own cast. IUnknown is
    // answered through IIdentifyDisc each time, which keeps one identity pointer per object.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IIdentifyDisc) ||
            IsEqualGUID(riid, IID_IDispatch))
            *ppv = static_cast<IIdentifyDisc*>(this);
        else if (IsEqualGUID(riid, IID_IIdentifyDiscMatch))
            *ppv = static_cast<IIdentifyDiscMatch*>(this);
        else
            return (*ppv = nullptr), E_NOINTERFACE;
        return S_OK;
    }
    // The counts are fixed numbers and nothing is deleted on Release: the discs are elements of
    // ShotList's array and live as long as the list.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT get_MatchedTrack(LONG* n) override {
        *n = track_;
        return S_OK;
    }
    // detach() gives up the string, so the caller owns the BSTR and has to free it.
    static HRESULT give(const std::u16string& v, BSTR* out) {
        *out = talmo::com::Bstr(v).detach();
        return S_OK;
    }
    HRESULT get_Title(BSTR* v) override { return give(album_, v); }
    HRESULT get_Artist(BSTR* v) override { return give(artist_, v); }
    HRESULT get_Label(BSTR* v) override { return give(u"", v); }
    // Year, track count and genre are the same for each disc; just album, artist and matched track
    // differ between the rows.
    HRESULT get_Year(BSTR* v) override { return give(u"2004", v); }
    HRESULT get_TrackCount(LONG* n) override {
        *n = 12;
        return S_OK;
    }
    HRESULT get_ReleaseId(BSTR* v) override { return give(u"", v); }
    HRESULT get_DiscId(BSTR* v) override { return give(u"", v); }
    HRESULT get_Disambiguation(BSTR* v) override { return give(u"", v); }
    HRESULT get_GenreId(BSTR* v) override { return give(u"pop", v); }
    HRESULT get_Tracks(IIdentifyTrackList**) override { return E_NOTIMPL; }
    HRESULT get_Labels(IIdentifyLabel**) override { return E_NOTIMPL; }
    HRESULT get_SecondCategoryId(BSTR* v) override { return give(u"", v); }
    // No track can be fetched, although get_TrackCount reports 12.
    HRESULT GetTrack(LONG, IIdentifyTrack**) override { return E_FAIL; }

  private:
    std::u16string album_, artist_;
    LONG track_;
};

// Hands out pointers into its own array, so the list must outlive whoever holds one of its discs.
class ShotList : public IIdentifyDiscList {
  public:
    HRESULT QueryInterface(REFIID, void** ppv) override {
        *ppv = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT get_Count(LONG* n) override {
        *n = 3;
        return S_OK;
    }
    HRESULT get_Item(LONG i, IIdentifyDisc** d) override {
        // Positions count from 1: 1 gives discs[0], 3 gives discs[2], while 0 and 4 are refused.
        if (i < 1 || i > 3) return E_INVALIDARG;
        *d = &discs[i - 1];
        return S_OK;
    }
    // The number of entries is repeated in get_Count and get_Item; change the three together. The
    // last disc has matched track 0, unlike the other two.
    ShotDisc discs[3] = {{u"Blue Hours", u"The Tides", 3},
                         {u"Night Drive", u"Harbour Lights", 7},
                         {u"Paper Moons", u"Sable", 0}};
};

// Each look-up fails and leaves its out pointer untouched, so what the windows show has to come
// from the fields that main fills in.
class ShotControl : public ICDDBControl {
  public:
    HRESULT QueryInterface(REFIID, void** ppv) override {
        *ppv = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetMatch(IIdentifyDisc**) override { return E_FAIL; }
    HRESULT GetMatchList(IIdentifyDiscList**) override { return E_FAIL; }
    HRESULT GetMatchDisc(IIdentifyDisc*, LONG, IIdentifyDisc**) override { return E_FAIL; }
    HRESULT GetFullDisc(IIdentifyDisc*, LONG, LONG, IIdentifyDisc**) override { return E_FAIL; }
    HRESULT GetGenreList(LONG, IIdentifyGenreList**) override { return E_FAIL; }
    HRESULT GetSecondList(LONG, IIdentifySecondList**) override { return E_FAIL; }
    HRESULT GetUniqueFileID(IIdentifyDisc*, LONG, BSTR*) override { return E_FAIL; }
};

}  // namespace

// Builds the window named by WHICH from fixed data, shows it and writes its files from a timer.
// Exit code 2 means missing arguments, 3 that the chooser refused to initialise.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    QApplication qapp(argc, argv);
    const std::string which = argv[1];
    const std::string folder = argv[2];
    const std::string lang = std::string(std::getenv("TALMO_SOURCE_DIR")) + "/app/lang/eng/";
    auto bundle = std::make_shared<talmo::resources::Bundle>();
    // Just two resources are loaded, straight from the source tree. #149 is the banner bitmap that
    // the screen test compares with the window's top rows. The bundle is installed before a dialog
    // is built, so that the dialogs can find it.
    bundle->raw.push_back({u"#149", u"#2", readAll(lang + "#2/#149")});
    bundle->raw.push_back({u"#3007", u"IMAGE", readAll(lang + "IMAGE/#3007")});
    talmo::resources::install(bundle);

    CFindMusic app;
    // Texts are replaced by their number, so id 611 reads "s611" and no language file is needed.
    app.loadString = [](UINT id) { return u"s" + QString::number(id).toStdU16String(); };
    app.m_strText = u"1.0";
    app.m_hWndOwner = nullptr;
    ShotControl control;
    ShotList list;
    app.m_pControl = &control;
    std::unique_ptr<QWidget> window;
    CSongItem song;
    song.m_strPath = u"Z:\\music\\Harbour Lights - Night Drive.wav";
    song.m_nMediaType = 8;
    song.m_strTitle = u"Night Drive";
    song.m_strArtist = u"Harbour Lights";
    song.m_strAlbum = u"Night Drive";
    song.m_nTrackNumber = 7;
    song.m_nYear = 2004;
    song.m_nDurationSeconds = 245;
    song.m_nBitRate = 192000;
    song.m_nSamplingRate = 44100;
    song.m_nChannels = 2;
    if (which == "match" || which == "nomatch") {
        // Builds three matches under the keys 1 to 3; the first is "Track 1" at Z:\music\01.mp3.
        // The map owns the entries.
        for (int i = 1; i <= 3; ++i) {
            auto m = std::make_unique<MATCH_INFO>();
            m->strAlbum = u"Blue Hours";
            m->strArtist = u"The Tides";
            m->strTitle = u"Track " + QString::number(i).toStdU16String();
            m->strPath = u"Z:\\music\\0" + QString::number(i).toStdU16String() + u".mp3";
            m->strFileName = PathFileName(m->strPath);
            app.m_mapMatch.emplace(i, std::move(m));
        }
        // Five files in the run: the three matches above and the two unmatched paths below.
        app.m_arrFindList.resize(5);
        app.m_arrNoMatch = {u"Z:\\music\\04.mp3", u"Z:\\music\\05.wma"};
        auto sheet =
            std::make_unique<CFindMusicSheet>(app, u"Cap", nullptr, which == "match" ? 0 : 1);
        // Called by hand because the window is shown with show() and not through a modal call.
        sheet->OnInitDialog();
        window = std::move(sheet);
    } else if (which == "chooser") {
        auto chooser = std::make_unique<CMatchList_Dlg>(app);
        chooser->m_pControl = &control;
        chooser->m_pDiscs = &list;
        if (!chooser->OnInitDialog()) return 3;
        window = std::move(chooser);
    } else {
        // Both "general" and "edit" arrive here, as does an unknown WHICH; "edit" differs by the
        // second tab being current.
        auto sheet = std::make_unique<CSongLookupSheet>(app, u"Cap", nullptr, 0, &song);
        sheet->OnInitDialog();
        if (which == "edit") sheet->m_tabs->setCurrentIndex(1);
        window = std::move(sheet);
    }
    // The offset from the screen's corner ends up in place.txt through mapToGlobal, and the test
    // crops its shot there.
    window->move(40, 30);
    window->show();
    // The delay lets the event loop lay out and paint the window before the picture is taken.
    // Capturing by reference is fine because main is still inside exec() when the timer fires.
    QTimer::singleShot(1500, [&] {
        window->grab().save(QString::fromStdString(folder + "/grab.png"));
        const QPoint at = window->mapToGlobal(QPoint(0, 0));
        std::ofstream(folder + "/place.txt")
            << window->width() << "x" << window->height() << "+" << at.x() << "+" << at.y() << "\n";
        // Comes last: the script takes its shot as soon as this file exists. The stream for
        // place.txt was a temporary, so that file is already closed and complete. The file stays
        // empty, as its presence is the whole signal.
        std::ofstream(folder + "/ready");
    });
    return qapp.exec();
}
