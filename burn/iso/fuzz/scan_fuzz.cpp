// libFuzzer target over the disc reader: probe, both scans and the walk of an image whose
// sectors from 16 on are the fuzzer's input (the system area is zero).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ImageDrive.h"
#include "Reader.h"

using namespace talmo::iso;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (8u << 20)) return 0;
    std::vector<std::uint8_t> img(16 * 2048, 0);
    img.insert(img.end(), data, data + size);
    img.resize((img.size() + 2047) / 2048 * 2048, 0);
    for (std::uint8_t control : {std::uint8_t(0x14)}) {
        talmo::isotool::ImageDrive drive(img, 0, control, 2);
        std::unique_ptr<I_ISO_ScanDisc_Flat> scan(CreateScanDiscFlat());
        try {
            scan->InitDisc(&drive);
            if (!scan->IsAnISO_Disc()) return 0;
            scan->ScanISO();
            scan->ScanJoliet();
            scan->Tree_Reset();
            int n = 0;
            while (scan->Tree_Next() && ++n < 100000) {
                (void)scan->GetItemPath();
                (void)scan->GetItemWidePath();
                (void)scan->GetItemISOPath();
                (void)scan->GetItemSize();
                if (scan->ItemIsXA_File()) (void)scan->GetXA_User();
            }
            // Every entry of the root: folders entered and left, files picked by both names.
            scan->Dir_ChangeDir("/");
            std::vector<std::pair<std::string, bool>> entries;
            while (scan->Dir_Next() && entries.size() < 1000)
                entries.emplace_back(scan->GetItemPath(), scan->ItemIsDirectory() != 0);
            for (auto& [path, dir] : entries) {
                if (dir) {
                    scan->Dir_ChangeDir(path.c_str());
                    scan->Dir_Up();
                } else {
                    scan->SwitchToFile(path.c_str());
                    std::string iso = scan->GetItemISOPath();
                    scan->SwitchToFileISO(iso.c_str());
                }
            }
        } catch (const KVRT_Exception&) {
        }
    }
    return 0;
}
