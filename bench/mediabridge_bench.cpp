// Listing a full player through the media device layer (the provider's root storage: EnumStorage,
// then Next by 100 until the end) against QsStorageLink's getDeviceContentListFromDB of the same
// database, in one run, in pairs whose order changes every pair.
//
//   bench_mediabridge [--pairs=N] [--songs=N]
//   bench_mediabridge --send [--files=N] [--pairs=N]
// Printed: both medians, their ratio (ours / reference) and the load average around the run.
// Figure to meet: ratio at most 1.2 for 20 000 songs. Then GetMetadata of every listed song,
// nothing changing between calls: the time per song (goal under 50 us).
// --send: N files (500 by default) of 1 to 8 MiB (4.5 MiB on average) sent through the layer's
// Insert2 into the player's root storage (they land in its music folder), then the enumeration
// that records them, against cp of the same files to an empty folder of the same file system
// followed by sync; the throughput of both, the ratio (goal at least 0.95) and the
// enumeration's time apart.
#include <stdlib.h>

#include <cstdint>
#include <utility>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qs_storage_link.h"
#include "records.h"
#include "win/drives.h"
#include "win/mdsp.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

using talmo::com::ComPtr;
using Clock = std::chrono::steady_clock;

// The first three fields are the averages over 1, 5 and 15 minutes. Printed from before and after
// a run, they show whether other work disturbed it.
std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Loads a module and calls the set-up exports asked for, DllRegisterServer before DllInstall. The
// names handed to DllInstall match the company and product that setUp writes to the registry. A
// module that cannot be loaded ends the program, since nothing after it could be measured.
void install(const char16_t* name, bool dllInstall, bool reg) {
    HMODULE m = LoadLibraryW(name);
    if (!m) {
        std::fprintf(stderr, "cannot load %s\n", talmo::toUtf8(name).c_str());
        std::exit(1);
    }
    if (reg) reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))();
    if (dllInstall)
        reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m, "DllInstall"))(TRUE,
                                                                                      u"Bench;Hub");
}

// Builds a player from nothing: a folder that stands for drive E:, a registry with one device, the
// registered modules, and a database with the given number of songs. Returns the storage link,
// already set to that device, for use as the reference side. The folder is deleted first, so runs
// do not inherit state.
ComPtr<IPortableDeviceMgr6> setUp(const std::filesystem::path& folder, int songs) {
    std::filesystem::remove_all(folder);
    const std::filesystem::path player = folder / "player";
    std::filesystem::create_directories(player / "Music");
    // The variables must be in place before the store is reopened and the drives are refreshed
    // below.
    setenv("TALMO_REGISTRY", (folder / "registry.db").c_str(), 1);
    setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    setenv("TALMO_SYSTEM_DRIVES", "0", 1);
    // The vendor and product given here are the same as VendorID and ProductID in the Dev0 key
    // below; change them together.
    setenv("TALMO_DRIVES",
           ("E=" + player.string() + ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001")
               .c_str(),
           1);
    talmo::registry::reopenStore();
    talmo::fs::refreshDrives();
    CoInitialize(nullptr);
    const std::u16string root = u"HKEY_CURRENT_USER\\Software\\Bench\\Hub";
    // Quoted values in registry text escape their backslashes, and C++ doubles them again: the
    // four before DB stand for one, so DBFolder ends up as System\DB\. Key names are not escaped
    // in that text and need just the C++ doubling.
    talmo::registry::importText(
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n\"company\"=\"Bench\"\r\n"
        u"\"product\"=\"Hub\"\r\n\r\n[" +
        root + u"\\PortableDevice]\r\n\"SyncID\"=\"FALSE\"\r\n\r\n[" + root +
        u"\\PortableDevice\\Devices]\r\n\"MaxDeviceCount\"=dword:00000001\r\n\r\n[" + root +
        u"\\PortableDevice\\Devices\\Dev0]\r\n\"DeviceID\"=\"TALMO   Q5\"\r\n"
        u"\"VendorID\"=\"TALMO\"\r\n\"ProductID\"=\"Q5 Player\"\r\n"
        u"\"DBFolder\"=\"System\\\\DB\\\\\"\r\n\"DBName\"=\"DB\"\r\n"
        u"\"MusicFolder\"=\"Music\\\\\"\r\n\r\n[" +
        root + u"\\SupportedFormats\\Audio\\.mp3]\r\n\r\n[" + root +
        u"\\SupportedFormats\\Image\\.jpg]\r\n\r\n");
    install(u"MirrorBook6", true, false);
    install(u"Id3Tagger", true, true);
    for (const char16_t* m : {u"QsMediaBridge", u"TraceLogger", u"DiskMender", u"QsStorageLink"})
        install(m, false, true);

    ComPtr<IPortableDeviceMgr6> link;
    // Works only after the modules above have registered, because COM finds the class through its
    // registration.
    CoCreateInstance(CLSID_PCQsStorageLink7, nullptr, CLSCTX_ALL, IID_IPortableDeviceMgr6,
                     link.putVoid());
    if (!link) {
        std::fprintf(stderr, "no QsStorageLink\n");
        std::exit(1);
    }
    link->setDeviceNodeID(talmo::com::Bstr(u"Dev0"));
    link->setActiveDevice(talmo::com::Bstr(u"E:\\"));
    // Sized once and not grown afterwards: block holds pointers to these elements, which must stay
    // put until updateDeviceDB has returned.
    std::vector<PCSongRecord> records(static_cast<std::size_t>(songs));
    // Only this array of pointers comes from the COM task allocator. The records it points to
    // belong to the vector and go when the function returns.
    auto** block = static_cast<void**>(CoTaskMemAlloc(records.size() * sizeof(void*)));
    for (int i = 0; i < songs; ++i) {
        const std::u16string n = talmo::toUtf16(std::to_string(i));
        PCSongRecord& r = records[static_cast<std::size_t>(i)];
        r.setFilePath((u"E:\\Music\\" + n + u".mp3").c_str());
        r.setTitle((u"Song " + n).c_str());
        r.setArtist(u"Artist");
        block[i] = &r;
        // Puts a one-byte file behind each record, so the paths in the database exist on the
        // drive.
        std::ofstream(player / "Music" / (std::to_string(i) + ".mp3")) << "x";
    }
    VARIANT in, out;
    // The variant carries a bare pointer to the array; no count is passed with it.
    in.vt = VT_BYREF | VT_I1;
    in.byref = block;
    VariantInit(&out);
    link->updateDeviceDB(&in, 1, &out);
    CoTaskMemFree(out.byref);  // the list given in is the manager's from the call on
    return link;
}

// Walks the device manager's devices one at a time and returns the root storage of the first whose
// maker is QS. The result is null when there is no manager, no such device or no root, so callers
// test it before use.
ComPtr<IWMDMStorage> providerRoot() {
    ComPtr<IWMDeviceManager2> m;
    talmo::mediadev::getDeviceManager(m.put());
    ComPtr<IWMDMEnumDevice> devices;
    if (!m || FAILED(m->EnumDevices2(devices.put()))) return nullptr;
    for (;;) {
        ComPtr<IWMDMDevice> d;
        ULONG n = 0;
        if (devices->Next(1, d.put(), &n) != S_OK) break;
        char16_t maker[8] = {};
        // A device that cannot give its maker in eight characters is passed over like one of
        // another maker.
        if (FAILED(d->GetManufacturer(maker, 8)) || std::u16string(maker) != u"QS") continue;
        ComPtr<IWMDMEnumStorage> top;
        ComPtr<IWMDMStorage> root;
        // If the device has no storage to enumerate, root stays empty and the caller gets null.
        if (SUCCEEDED(d->EnumStorage(top.put())) && top) top->Next(1, root.put(), &n);
        return root;
    }
    return nullptr;
}

// Seconds to list every song; `count` gets how many came.
double ours(IWMDMStorage* root, std::size_t& count) {
    // The clock covers creating the enumerator as well as reading it. The result is -1 if the
    // enumerator cannot be had.
    const auto t0 = Clock::now();
    count = 0;
    ComPtr<IWMDMEnumStorage> e;
    if (FAILED(root->EnumStorage(e.put())) || !e) return -1;
    for (;;) {
        IWMDMStorage* batch[100] = {};
        ULONG n = 0;
        // By COM's convention a short batch returns S_FALSE together with the items it did get, so
        // they are released and counted before the result is tested. For 20,000 songs that makes
        // 200 full batches and a last empty one.
        const HRESULT hr = e->Next(100, batch, &n);
        for (ULONG i = 0; i < n; ++i)
            batch[i]->Release();
        count += n;
        if (hr != S_OK) break;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The other side of the comparison: fetches the whole list in one call. Freeing the entries is
// timed here, just as releasing the storages is timed in ours().
double reference(IPortableDeviceMgr6* link, std::size_t& count) {
    const auto t0 = Clock::now();
    VARIANT list;
    link->getDeviceContentListFromDB(&list);
    // The list arrives without a count, so the number of entries is worked out from the block
    // itself.
    const ULONG n = talmo::devices::listEntryCount<void*>(list.byref);
    auto** b = static_cast<void**>(list.byref);
    // The entries are separate allocations and must be freed before the array that points to them.
    for (ULONG i = 0; i < n; ++i)
        CoTaskMemFree(b[i]);
    CoTaskMemFree(b);
    count = n;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The send set: files of 1 to 8 MiB, each with a pattern of its own (kept between runs).
std::uint64_t makeSendSet(const std::filesystem::path& src, int files) {
    std::filesystem::create_directories(src);
    // Each file begins with a real MP3 (so that its record is read as a song's), then a pattern.
    const std::filesystem::path seed = src.string() + "-seed.mp3";
    // The seed is kept beside the source folder, not in it, because cpReference copies every .mp3
    // found there. It is encoded once and reused.
    if (!std::filesystem::exists(seed) &&
        std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a libmp3lame -b:a 128k '" +
                     seed.string() + "'")
                        .c_str()) != 0)
        std::exit(1);
    // The whole seed must fit in the 1 MiB block it is copied into; one second at 128 kbit/s is
    // about 16 KB.
    std::vector<char> head(std::filesystem::file_size(seed));
    std::ifstream(seed, std::ios::binary)
        .read(head.data(), static_cast<std::streamsize>(head.size()));
    std::vector<char> block(1 << 20);
    std::uint64_t bytes = 0;
    for (int i = 0; i < files; ++i) {
        // Sizes run 1, 6, 3, 8, 5, 2, 7, 4 MiB and repeat: 36 MiB for eight files, 4.5 on average.
        // The default 500 files come to 2,250 MiB.
        const int mebibytes = 1 + (i * 5) % 8;
        const std::filesystem::path p = src / ("send-" + std::to_string(i) + ".mp3");
        bytes += std::uint64_t(mebibytes) << 20;
        // A file of the right size is kept without looking at its content, so a change to the
        // pattern or the seed shows only after the old files are deleted. One cut short by an
        // interrupted run has the wrong size and is written again.
        if (std::filesystem::exists(p) &&
            std::filesystem::file_size(p) == (std::uint64_t(mebibytes) << 20))
            continue;
        std::ofstream f(p, std::ios::binary);
        for (int m = 0; m < mebibytes; ++m) {
            for (std::size_t k = 0; k < block.size(); ++k)
                block[k] = static_cast<char>((k * 131 + i * 7 + m) & 0xFF);
            // The block is refilled for each mebibyte, so the MP3 data appears only at the start
            // of the file.
            if (m == 0) std::copy(head.begin(), head.end(), block.begin());
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    return bytes;
}

// Seconds for the sends and, apart, for the enumeration that records them.
std::pair<double, double> send(IWMDMStorage* root, const std::filesystem::path& player, int files) {
    // The music folder is emptied before the clock starts, so files from an earlier pair are
    // neither overwritten nor listed.
    std::filesystem::remove_all(player / "Music");
    std::filesystem::create_directories(player / "Music");
    auto control = ComPtr<IWMDMStorageControl2>::from(root);
    const auto t0 = Clock::now();
    for (int i = 0; i < files; ++i) {
        std::u16string from = u"S:\\send-" + talmo::toUtf16(std::to_string(i)) + u".mp3";
        std::u16string name = from.substr(3);
        ComPtr<IWMDMStorage> made;
        // Block mode makes the call return after the transfer is done, so the time taken after the
        // loop covers complete sends. INSERTINTO places the file inside the root storage and not
        // beside it.
        if (FAILED(control->Insert2(
                WMDM_MODE_BLOCK | WMDM_STORAGECONTROL_INSERTINTO | WMDM_CONTENT_FILE, from.data(),
                name.data(), nullptr, nullptr, nullptr, made.put()))) {
            std::fprintf(stderr, "send %d failed\n", i);
            std::exit(1);
        }
    }
    const auto t1 = Clock::now();
    std::size_t listed = 0;
    // The enumeration is run for its effect on the database; its own return value and the count
    // are not used.
    ours(root, listed);
    const auto t2 = Clock::now();
    // The first figure is the total and already contains the second, so the two must not be added.
    return {std::chrono::duration<double>(t2 - t0).count(),
            std::chrono::duration<double>(t2 - t1).count()};
}

// Clears the destination before timing. The sync is part of the time, so the data has to leave the
// cache and a copy that merely filled memory does not look fast. A failed copy ends the program.
double cpReference(const std::filesystem::path& src, const std::filesystem::path& to) {
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    const std::string cmd = "cp '" + src.string() + "'/*.mp3 '" + to.string() + "'/ && sync";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sends the same set of files through the layer and with cp, in pairs, and prints the throughput
// of both. Returns 1 if the provider's device does not appear.
int sendBench(int files, int pairs) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "talmo-mediabridge-send";
    // A sibling of the work folder, because setUp and the clean-up at the end delete that folder
    // while the send set is meant to survive between runs.
    const std::filesystem::path src = folder.string() + "-src";
    const std::uint64_t bytes = makeSendSet(src, files);
    auto link = setUp(folder, 1);
    // setUp mapped E: alone. S: is added here for the source files, and the drives are refreshed
    // before the provider is asked for its devices.
    setenv("TALMO_DRIVES",
           ("E=" + (folder / "player").string() +
            ":removable:vendor=TALMO:product=Q5 Player:serial=SN0001;S=" + src.string() + ":fixed")
               .c_str(),
           1);
    talmo::fs::refreshDrives();
    auto root = providerRoot();
    if (!root) {
        std::fprintf(stderr, "the provider's device was not found\n");
        return 1;
    }
    const std::string loadBefore = loadAverage();
    std::vector<double> our, ref, listing;
    for (int p = 0; p < pairs; ++p) {
        std::pair<double, double> x;
        double y;
        // Even pairs start with the layer and odd ones with cp, so neither side regularly gains or
        // suffers from the state the other leaves behind.
        if (p % 2 == 0) {
            x = send(root.get(), folder / "player", files);
            y = cpReference(src, folder / "player" / "cp");
        } else {
            y = cpReference(src, folder / "player" / "cp");
            x = send(root.get(), folder / "player", files);
        }
        // Frees the space and takes the copies off the player before the next pair.
        std::filesystem::remove_all(folder / "player" / "cp");
        our.push_back(x.first);
        listing.push_back(x.second);
        ref.push_back(y);
    }
    const double mb = static_cast<double>(bytes) / (1 << 20);
    const double mo = benchsupport::median(our), mr = benchsupport::median(ref);
    std::printf("sending %d files (%.0f MiB), %d pairs (load %s -> %s)\n", files, mb, pairs,
                loadBefore.c_str(), loadAverage().c_str());
    std::printf(
        "  Insert2 through the layer + recording enumeration: %.1f MiB/s (%.2f s, of which "
        "the enumeration %.2f s)\n",
        mb / mo, mo, benchsupport::median(listing));
    std::printf("  cp + sync:                                         %.1f MiB/s (%.2f s)\n",
                mb / mr, mr);
    // Throughput is size over time and the size is the same, so the ratio is cp's time over ours:
    // 9 s against 10 s gives 0.90.
    std::printf("  throughput ratio (ours / cp) %.2f\n", mr / mo);
    // The interfaces are released before the folder with their registry and database is deleted.
    root = nullptr;
    link = nullptr;
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace

// Reads the options, then either hands over to sendBench or compares the two listings and times
// the metadata calls. The listing part first checks that both sides see the full set of songs.
int main(int argc, char** argv) {
    int pairs = 7, songs = 20000, files = 500;
    bool sending = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--send") == 0) sending = true;
        // Counts are held to at least 1, which also covers text that atoi reads as 0, so the loops
        // run and the medians have data.
        if (std::strncmp(argv[i], "--files=", 8) == 0) files = std::max(1, std::atoi(argv[i] + 8));
        if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs = std::max(1, std::atoi(argv[i] + 8));
        if (std::strncmp(argv[i], "--songs=", 8) == 0) songs = std::max(1, std::atoi(argv[i] + 8));
    }
    // Sending is capped at five pairs, so the default of 7 becomes 5: one pair writes the whole
    // set twice, about 4.4 GiB with 500 files.
    if (sending) return sendBench(files, std::min(pairs, 5));
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "talmo-mediabridge-bench";
    auto link = setUp(folder, songs);
    auto root = providerRoot();
    if (!root) {
        std::fprintf(stderr, "the provider's device was not found\n");
        return 1;
    }
    std::size_t a = 0, b = 0;
    ours(root.get(), a);  // warm: one untimed pass of each
    reference(link.get(), b);
    // Times are comparable only if both sides list the same songs, so a count other than the one
    // asked for stops the run before anything is measured.
    if (a != static_cast<std::size_t>(songs) || b != static_cast<std::size_t>(songs)) {
        std::fprintf(stderr, "listed %zu through the layer and %zu by the reference of %d\n", a, b,
                     songs);
        return 1;
    }
    const std::string loadBefore = loadAverage();
    std::vector<double> our, ref, ratio;
    for (int p = 0; p < pairs; ++p) {
        double x, y;
        if (p % 2 == 0) {
            x = ours(root.get(), a);
            y = reference(link.get(), b);
        } else {
            y = reference(link.get(), b);
            x = ours(root.get(), a);
        }
        our.push_back(x);
        ref.push_back(y);
        // The two halves of a pair run close together, so their ratio suffers less from slow
        // changes in load than the ratio of the two medians. Both are printed.
        ratio.push_back(x / y);
    }
    const double mo = benchsupport::median(our), mr = benchsupport::median(ref);
    std::printf("listing %d songs, %d pairs (load %s -> %s)\n", songs, pairs, loadBefore.c_str(),
                loadAverage().c_str());
    std::printf("  through the layer (EnumStorage, Next by 100): %.1f ms\n", mo * 1000);
    std::printf("  QsStorageLink getDeviceContentListFromDB:    %.1f ms\n", mr * 1000);
    std::printf("  ratio %.2f (medians), median of the pairs' ratios %.2f\n", mo / mr,
                benchsupport::median(ratio));

    // Metadata of every song listed, each asked once.
    std::vector<ComPtr<IWMDMStorage>> all;
    {
        // The enumerator lives in this block alone and is gone before the metadata timing starts.
        ComPtr<IWMDMEnumStorage> e;
        root->EnumStorage(e.put());
        for (;;) {
            IWMDMStorage* batch[100] = {};
            ULONG n = 0;
            const HRESULT hr = e->Next(100, batch, &n);
            for (ULONG i = 0; i < n; ++i) {
                ComPtr<IWMDMStorage> one;
                // Takes over the reference that Next handed out. The copy in the vector then keeps
                // the storage alive after one goes out of scope.
                one.attach(batch[i]);
                all.push_back(one);
            }
            if (hr != S_OK) break;
        }
    }
    std::size_t items = 0;
    // The time includes asking for the newer interface and the item count, not GetMetadata alone.
    const auto t0 = Clock::now();
    for (auto& s : all) {
        auto s3 = ComPtr<IWMDMStorage3>::from(s.get());
        ComPtr<IWMDMMetaData> m;
        if (s3 && SUCCEEDED(s3->GetMetadata(m.put())) && m) {
            // Stays 0 if the count cannot be read. Songs without metadata add no items but still
            // count in the time per song.
            UINT n = 0;
            m->GetItemCount(&n);
            items += n;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The divisor is at least 1, so an empty listing does not divide by zero.
    std::printf("  GetMetadata: %zu songs, %zu items, %.1f us per song (load %s)\n", all.size(),
                items, seconds * 1e6 / static_cast<double>(std::max<std::size_t>(all.size(), 1)),
                loadAverage().c_str());
    // Storages first, then the root and the link, and last the folder that their database and
    // registry live in.
    all.clear();
    root = nullptr;
    link = nullptr;
    std::filesystem::remove_all(folder);
    return 0;
}
