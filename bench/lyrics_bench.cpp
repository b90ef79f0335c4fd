// A 2,048-line Korean text wrapped in each of the seven variants; the target is under 10 ms each.
//   lyrics_bench            (uses a registry file of its own in the temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "win/registry.h"
#include "win/text.h"
#include "wrap.h"

using namespace talmo::lyrics;
using Clock = std::chrono::steady_clock;

// Times the line wrapper on one generated text, held both as UTF-16 and as code page 949, for
// seven mixes of input width, player version and width table. Each mix gets a fresh player and one
// printed line with its best time.
int main() {
    // Order matters: the store is reopened once the variable names its file, and the text settings
    // are refreshed once the code page is written.
    setenv("TALMO_REGISTRY", "/tmp/lyrics-bench-registry.db", 1);
    talmo::registry::reopenStore();
    DWORD cp = 949;
    RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\Platform", u"AnsiCodePage", REG_DWORD,
                    &cp, 4);
    talmo::text::refreshSettings();

    std::mt19937 rng(3);
    std::u16string text;
    for (int i = 0; i < 2048; ++i) {
        // Lines are 250 hundredths of a second apart: i = 100 gives t = 25000 and the mark
        // [04:10:00]. The last, i = 2047, is [85:17:50], below the 600000 passed to the wrappers.
        const int t = i * 250;
        char mark[16];
        std::snprintf(mark, sizeof mark, "[%02d:%02d:%02d]", t / 6000 % 100, t / 100 % 60, t % 100);
        if (i) text += u'\n';
        for (const char* c = mark; *c; ++c)
            text += static_cast<char16_t>(*c);
        // Six of the 40 characters are spaces (k = 5, 11, ... 35); the rest are Hangul syllables
        // from the first 2,000 of that block.
        for (int k = 0; k < 40; ++k)
            text += (k % 6 == 5) ? u' ' : static_cast<char16_t>(0xAC00 + rng() % 2000);
    }
    const std::string narrow = talmo::text::toNarrow(text, 949);
    // The entry for character c sits at 16 + c. Widths default to 16, and printable ASCII gets 8.
    std::vector<std::uint8_t> table(16 + 65536, 16);
    for (int c = 0x20; c < 0x7F; ++c)
        table[16 + c] = 8;

    struct Variant {
        const char* name;
        bool narrow, fixed, table;
    };
    const Variant variants[] = {
        {"wide fixed", false, true, false},
        {"wide variable, table", false, false, true},
        {"wide variable, no table", false, false, false},
        {"narrow fixed", true, true, false},
        {"narrow fixed, table", true, true, true},
        {"narrow variable, table", true, false, true},
        {"narrow variable, no table", true, false, false},
    };
    for (const Variant& v : variants) {
        CurrentPlayer p;
        p.displayWidth = 128;
        p.hiVersion = v.fixed ? 0 : 1;
        p.loVersion = v.fixed ? 9 : 0;
        p.hasWidthTable = v.table;
        if (v.table) p.widthTable = table;
        double best = 1e9;
        std::size_t pieces = 0;
        for (int run = 0; run < 6; ++run) {  // the first run fills the measure cache
            const auto t0 = Clock::now();
            WrapResult r = v.narrow ? wrapNarrow(p, narrow, 600000) : wrapWide(p, text, 600000);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            pieces = r.pieces.size();
            if (run > 0) best = std::min(best, ms);
        }
        std::printf("%-28s %7.2f ms  (%zu pieces; target < 10 ms)\n", v.name, best, pieces);
    }
    return 0;
}
