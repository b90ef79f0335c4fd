// A second process for the tests: loads MirrorBook6 by name as the device managers do and works
// on the database T:\db\DB (T: and the registry come from the environment).
//
//   devicedb_probe import FILE.reg        load settings into the registry
//   devicedb_probe create COUNT           make the database with COUNT songs, saved
//   devicedb_probe init-loop ROUNDS       create the empty database ROUNDS times
//   devicedb_probe header-loop ROUNDS     open it and rewrite its header ROUNDS times
//   devicedb_probe check                  open it and read every record; exit 0 when it opens
//   devicedb_probe lock TIMEOUT [hold]    take the lock; with hold keep it until a line (or the
//                                         end) arrives on standard input
//   devicedb_probe fresh STATE            make the empty database and its empty STATE file
//   devicedb_probe work SEED STATE LOG [STEPS]
//                                         from the songs in STATE, work on the database step by
//                                         step (batch adds, single applied adds, deletion marks,
//                                         header saves) until killed or STEPS steps are done;
//                                         "done K" goes to LOG after step K
//   devicedb_probe copy FOLDER            copy the database to T:\FOLDER
//   devicedb_probe verify SEED STATE LOG  open the database and compare it with STATE after the
//                                         last step LOG names done, or after the step that
//                                         followed it; the state found becomes STATE
// Prints one line per event ("ready", "locked", "refused", ...), flushed at once.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// ---- Work killed at random points, and its judge

// One song as the test tracks it: the values it wrote and whether it is marked deleted.
struct Song {
    bool deleted = false;
    std::string folder, name, title, artist;
    int track = 0;
    bool operator==(const Song&) const = default;
};
using State = std::vector<Song>;

std::u16string w(const std::string& s) {
    return talmo::toUtf16(s);
}

bool readState(const std::string& path, State* state) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    state->clear();
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Song s;
        std::string deleted, track;
        if (!std::getline(f, deleted, '\t') || !std::getline(f, s.folder, '\t') ||
            !std::getline(f, s.name, '\t') || !std::getline(f, s.title, '\t') ||
            !std::getline(f, s.artist, '\t') || !std::getline(f, track)) {
            return false;
        }
        s.deleted = deleted == "1";
        s.track = std::atoi(track.c_str());
        state->push_back(s);
    }
    return true;
}

bool writeState(const std::string& path, const State& state) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const auto& s : state) {
            out << (s.deleted ? 1 : 0) << '\t' << s.folder << '\t' << s.name << '\t' << s.title
                << '\t' << s.artist << '\t' << s.track << '\n';
        }
        if (!out.flush()) {
            return false;
        }
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Replace is a sync's rewrite of a file already on the player: its record marked deleted
// (unsaved), a new record for the same path, then the header and the indexes saved.
enum class StepKind { BatchAdd, AppliedAdd, MarkSaved, MarkThenHeader, HeaderSave, Replace };
struct Step {
    StepKind kind = StepKind::HeaderSave;
    State added;
    int marked = -1;
    bool saveIndexes = false;
};

// The step that follows a state: drawn from the seed and the step number only, so that the judge
// draws the same one.
Step nextStep(unsigned seed, int number, const State& state, int capacity) {
    std::mt19937 rng(seed * 7919u + static_cast<unsigned>(number));
    Step step;
    step.kind = static_cast<StepKind>(rng() % 6);
    step.saveIndexes = rng() % 2 == 0;
    if (step.kind == StepKind::BatchAdd || step.kind == StepKind::AppliedAdd) {
        const int count = step.kind == StepKind::BatchAdd ? 1 + static_cast<int>(rng() % 150) : 1;
        if (static_cast<int>(state.size()) + count > capacity) {
            step.kind = StepKind::HeaderSave;
            return step;
        }
        for (int j = 0; j < count; ++j) {
            const std::string id =
                std::to_string(seed) + "-" + std::to_string(number) + "-" + std::to_string(j);
            const unsigned r = rng();
            Song s;
            s.folder = "Music\\Artist " + std::to_string(r % 50) + "\\";
            s.name = (r % 3 ? "Song " : "song ") + id + ".mp3";
            s.title = "Title " + std::to_string(r % 997);
            s.artist = r % 5 ? "Artist " + std::to_string(r % 50) : "";
            s.track = static_cast<int>(r % 30) - 2;
            step.added.push_back(s);
        }
    } else if (step.kind == StepKind::MarkSaved || step.kind == StepKind::MarkThenHeader ||
               step.kind == StepKind::Replace) {
        std::vector<int> live;
        for (int r = 0; r < static_cast<int>(state.size()); ++r) {
            if (!state[r].deleted) {
                live.push_back(r);
            }
        }
        if (live.empty()) {
            step.kind = StepKind::HeaderSave;
            return step;
        }
        step.marked = live[rng() % live.size()];
        if (step.kind == StepKind::Replace) {
            if (static_cast<int>(state.size()) + 1 > capacity) {
                step.kind = StepKind::HeaderSave;
                step.marked = -1;
                return step;
            }
            Song s = state[step.marked];
            s.deleted = false;
            s.title = "Rewritten " + std::to_string(number);
            step.added.push_back(s);
        }
    }
    return step;
}

void applyStep(const Step& step, State* state) {
    state->insert(state->end(), step.added.begin(), step.added.end());
    if (step.marked >= 0) {
        (*state)[step.marked].deleted = true;
    }
}

bool writeSong(IPCMirrorBook& book, const Song& s, int apply) {
    if (!book.addRecord()) {
        return false;
    }
    auto* r = book.getCurrentRecord();
    return r->setString(u"FPTH", w(s.folder)) && r->setString(u"FNAM", w(s.name)) &&
           r->setString(u"TIT2", w(s.title)) && r->setString(u"TPE1", w(s.artist)) &&
           r->setString(u"TALB", w("Album of " + s.artist)) && r->setString(u"TCON", u"Rock") &&
           r->setInt(u"TRCK", s.track) && r->writeRecord(apply);
}

bool runStep(IPCMirrorBook& book, const Step& step) {
    switch (step.kind) {
        case StepKind::BatchAdd:
            for (const auto& s : step.added) {
                if (!writeSong(book, s, 0)) {
                    return false;
                }
            }
            return book.saveHeader() && book.saveIndexes();
        case StepKind::AppliedAdd:
            return writeSong(book, step.added[0], 1);
        case StepKind::MarkSaved:
            return book.moveTo(step.marked) && book.getCurrentRecord()->setDeleted(true, true);
        case StepKind::MarkThenHeader:
            if (!book.moveTo(step.marked) || !book.getCurrentRecord()->setDeleted(true, false) ||
                !book.saveHeader()) {
                return false;
            }
            return !step.saveIndexes || book.saveIndexes();
        case StepKind::Replace: {
            const Song& s = step.added[0];
            std::int32_t found = -1;
            if (!book.findRecordByPathIndexed(w(s.folder + s.name), &found) ||
                found != step.marked || !book.moveTo(found) ||
                !book.getCurrentRecord()->setDeleted(true, false) || !writeSong(book, s, 0)) {
                return false;
            }
            return book.saveHeader() && book.saveIndexes();
        }
        case StepKind::HeaderSave:
            return step.saveIndexes ? book.setRecordCounts(book.getUsedRecordCount(),
                                                           book.getDeletedRecordCount())
                                    : book.saveHeader();
    }
    return false;
}

int lastDone(const std::string& log) {
    std::ifstream in(log);
    std::string word;
    int step = -1;
    int k = 0;
    while (in >> word >> k) {
        step = k;
    }
    return step;
}

int work(IPCMirrorBook& book, unsigned seed, const std::string& statePath, const std::string& log,
         int steps) {
    State state;
    if (!readState(statePath, &state) || !book.openDatabase(kName, kPcFolder, kDeviceFolder, 0)) {
        say("not opened");
        return 1;
    }
    say("ready");
    std::ofstream out(log, std::ios::app);
    for (int k = 0; k < steps; ++k) {
        const Step step = nextStep(seed, k, state, book.getMaxRecordCount());
        if (!runStep(book, step)) {
            say("step " + std::to_string(k) + " failed");
            return 1;
        }
        applyStep(step, &state);
        out << "done " << k << std::endl;  // reaches the file before the next step begins
    }
    return 0;
}

bool readSongs(IPCMirrorBook& book, State* found) {
    found->clear();
    for (bool moved = book.moveFirst(); moved; moved = book.moveNext()) {
        auto* r = book.getCurrentRecord();
        Song s;
        std::u16string folder, name, title, artist;
        if (!r->isDeleted(&s.deleted) || !r->getString(u"FPTH", &folder) ||
            !r->getString(u"FNAM", &name) || !r->getString(u"TIT2", &title) ||
            !r->getString(u"TPE1", &artist) || !r->getInt(u"TRCK", &s.track)) {
            return false;
        }
        s.folder = talmo::toUtf8(folder);
        s.name = talmo::toUtf8(name);
        s.title = talmo::toUtf8(title);
        s.artist = talmo::toUtf8(artist);
        found->push_back(s);
    }
    return static_cast<int>(found->size()) == book.getUsedRecordCount();
}

int verify(IPCMirrorBook& book, unsigned seed, const std::string& statePath,
           const std::string& log) {
    State before;
    if (!readState(statePath, &before)) {
        say("no state");
        return 1;
    }
    const int done = lastDone(log);
    for (int k = 0; k <= done; ++k) {
        applyStep(nextStep(seed, k, before, book.getMaxRecordCount()), &before);
    }
    State after = before;
    applyStep(nextStep(seed, done + 1, before, book.getMaxRecordCount()), &after);
    if (!book.openDatabase(kName, kPcFolder, kDeviceFolder, 0)) {
        say("not opened");
        return 1;
    }
    State found;
    if (!readSongs(book, &found)) {
        say("unreadable");
        return 1;
    }
    int deleted = 0;
    for (const auto& s : found) {
        deleted += s.deleted ? 1 : 0;
    }
    if (deleted != book.getDeletedRecordCount()) {
        say("deleted count " + std::to_string(book.getDeletedRecordCount()) + ", marked " +
            std::to_string(deleted));
        return 1;
    }
    const bool isBefore = found == before;
    if (!isBefore && found != after) {
        say("neither state: found " + std::to_string(found.size()) + " songs, step " +
            std::to_string(done) + " left " + std::to_string(before.size()) + ", the next " +
            std::to_string(after.size()));
        return 1;
    }
    say(std::string(isBefore ? "committed" : "next") + " state, " + std::to_string(found.size()) +
        " songs");
    return writeState(statePath, found) ? 0 : 1;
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
    if (cmd == "fresh" && argc > 2) {
        return book.initDatabase(kName, kPcFolder, kDeviceFolder, 0) == 1 && writeState(argv[2], {})
                   ? 0
                   : 1;
    }
    if ((cmd == "work" || cmd == "verify") && argc > 4) {
        const auto seed = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        const int steps = argc > 5 ? std::atoi(argv[5]) : 100000;
        return cmd == "work" ? work(book, seed, argv[3], argv[4], steps)
                             : verify(book, seed, argv[3], argv[4]);
    }
    if (cmd == "copy" && argc > 2) {
        return book.openDatabase(kName, kPcFolder, kDeviceFolder, 0) &&
                       book.copyDatabase(kName, kPcFolder, u"T:\\" + w(argv[2]))
                   ? 0
                   : 1;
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
