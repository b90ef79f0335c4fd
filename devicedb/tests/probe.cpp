// A second process for the tests: loads MirrorBook6 by name as the device managers do and works
// on the database T:\db\DB (T: and the registry come from the environment).
//
//   devicedb_probe import FILE.reg        load settings into the registry
//   devicedb_probe create COUNT           make the database with COUNT songs, saved
//   devicedb_probe init-loop ROUNDS       create the empty database ROUNDS times (every column
//                                         added rewrites the header)
//   devicedb_probe header-loop ROUNDS     open it and rewrite its header ROUNDS times
//   devicedb_probe check                  open it and read every record; exit 0 when it opens
//   devicedb_probe lock TIMEOUT [hold]    take the lock; with hold keep it until a line (or the
//                                         end) arrives on standard input
// Prints one line per event ("ready", "locked", "refused", ...), flushed at once.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "devicedb/mirrorbook.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/utf.h"

namespace {

constexpr char16_t kName[] = u"DB";
constexpr char16_t kPcFolder[] = u"T:\\db";
constexpr char16_t kDeviceFolder[] = u"db";

void say(const std::string& line) {
    std::cout << line << std::endl;
}

IPCMirrorBook* loadEngine(HMODULE* module) {
    *module = LoadLibraryW(u"MirrorBook6.dll");
    if (!*module) {
        say("no module");
        return nullptr;
    }
    auto create =
        reinterpret_cast<CreateMirrorBookObjFn>(GetProcAddress(*module, "CreateMirrorBookObj"));
    IPCMirrorBook* book = nullptr;
    if (!create || !create(std::u16string(), &book) || !book) {
        say("no object");
        return nullptr;
    }
    return book;
}

int run(IPCMirrorBook& book, int argc, char** argv) {
    const std::string cmd = argv[1];
    const int arg = argc > 2 ? std::atoi(argv[2]) : 0;
    if (cmd == "create") {
        if (book.initDatabase(kName, kPcFolder, kDeviceFolder, 0) != 1) {
            return 1;
        }
        for (int i = 0; i < arg; ++i) {
            const std::u16string n = talmo::toUtf16(std::to_string(i));
            if (!book.addRecord()) {
                return 1;
            }
            auto* r = book.getCurrentRecord();
            r->setString(u"FPTH", u"Music\\");
            r->setString(u"FNAM", u"song" + n + u".mp3");
            r->setString(u"TIT2", u"Song " + n);
            r->setInt(u"TRCK", i);
            if (!r->writeRecord(0)) {
                return 1;
            }
        }
        return book.saveHeader() && book.saveIndexes() ? 0 : 1;
    }
    if (cmd == "init-loop") {
        say("ready");
        for (int i = 0; i < arg; ++i) {
            if (book.initDatabase(kName, kPcFolder, kDeviceFolder, 0) != 1) {
                return 1;
            }
        }
        say("done");
        return 0;
    }
    if (cmd == "header-loop") {
        if (!book.openDatabase(kName, kPcFolder, kDeviceFolder, 0)) {
            return 1;
        }
        say("ready");
        const int used = book.getUsedRecordCount();
        const int deleted = book.getDeletedRecordCount();
        for (int i = 0; i < arg; ++i) {
            const bool ok = i % 2 ? book.saveHeader() : book.setRecordCounts(used, deleted);
            if (!ok) {
                return 1;
            }
        }
        say("done");
        return 0;
    }
    if (cmd == "check") {
        if (!book.openDatabase(kName, kPcFolder, kDeviceFolder, 0)) {
            say("not opened");
            return 1;
        }
        int records = 0;
        for (bool moved = book.moveFirst(); moved; moved = book.moveNext()) {
            std::u16string name;
            book.getCurrentRecord()->getString(u"FNAM", &name);
            ++records;
        }
        say("opened used=" + std::to_string(book.getUsedRecordCount()) +
            " read=" + std::to_string(records));
        return records == book.getUsedRecordCount() ? 0 : 1;
    }
    if (cmd == "lock") {
        if (!book.lock(arg)) {
            say("refused");
            return 2;
        }
        say("locked");
        if (argc > 3 && std::string(argv[3]) == "hold") {
            std::string line;
            std::getline(std::cin, line);
        }
        say(book.unlock() ? "unlocked" : "unlock failed");
        return 0;
    }
    say("unknown command");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 64;
    }
    if (std::string(argv[1]) == "import" && argc > 2) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return talmo::registry::importText(talmo::toUtf16(text)) == ERROR_SUCCESS ? 0 : 1;
    }
    HMODULE module = nullptr;
    IPCMirrorBook* book = loadEngine(&module);
    if (!book) {
        return 3;
    }
    const int rc = run(*book, argc, argv);
    book->release();
    FreeLibrary(module);
    return rc;
}
