// Reading skin.ini into the skin records.
#include <string_view>

#include "ini_file.h"
#include "option_manager.h"
#include "registry_access.h"
#include "utils.h"
#include "win/text.h"

namespace {

// What a row's field holds, and so which CIniFile getter fills it and which type its untyped
// pointer is cast back to: RECT, POINT, int, COLORREF or std::u16string. The compiler cannot
// compare a row's kind with its field, so a wrong pairing goes unnoticed: Kind::Rect on a POINT
// would write four coordinates where there is room for two. A new kind needs a case in
// LoadSkinInfo and in slotText, and in the range checks if it holds positions or sizes.
enum class Kind { Rect, Point, Int, Color, Text };

// The three records a table row can reach into, bundled so that every row's function has the same
// signature. It holds plain pointers and owns nothing: LoadSkinInfo fills it from the option
// manager's members, the dump and the checks from their reference parameters. The row functions
// take it as const, which fixes the pointers but not the records behind them, so the same function
// serves for reading and for writing.
struct SkinTargets {
    // Rows whose dump name starts with "main." point into this record, and so do the
    // MINI_CTRL_RECT rows that have no dump name.
    SKIN_MAIN_INFO* main;
    SKIN_ML_INFO* ml;
    // Holds menu_title_margin too, which no row reaches, so LoadSkinInfo and DumpSkinInfo each
    // handle that field by hand.
    SKIN_ELEMENT_INFO* el;
};

// One key of the file and the field it fills. A key is read in the modes it names; the mini
// player's control keys fill the player's fields (their dump name is null), except its preset.
struct SkinSlot {
    // Goes to CIniFile as the section to look in. LoadSkinInfo also compares it with
    // "SCROLLBAR_ELEMENT" to find the point where the menu margin is set, so renaming or removing
    // that section here affects more than the lookup.
    const char16_t* section;
    // The name of a key also drives behaviour. isFontKey, isSizeKey and the "height" test look at
    // the name alone, so a new font, font size or row height gets its default and its limit only
    // if its key follows the same pattern.
    const char16_t* normalKey;  // null: not read in normal mode
    // Differs from the normal key where the file keeps two values for one field: visualL1 and
    // visualLM1 both fill visualL[0], and main_title_size and mini_title_size both fill
    // main_title_size. Only the key of the mode being loaded is read, so one load never mixes the
    // two. Where both modes read the same key, its name stands in both columns.
    const char16_t* miniKey;    // null: not read in mini mode
    // Also keeps equal key names apart: "size" is a font size in the Int row of LIST_ELEMENT but a
    // rectangle in MAIN_CTRL_RECT, and the name tests are applied only after the kind is known.
    Kind kind;
    // Follows the field and not the key that was read: after a load in mini mode the value of
    // mini_title_size is dumped as el.MAIN_ELEMENT.main_title_size. Array elements count from 1
    // here and from 0 in the record, so eq1 is eq[0]. Two named rows for one field would print it
    // twice.
    const char16_t* dumpName;  // "record.SECTION.key"; null for a field another row names
    // Gives the address of the field inside the records passed in, without its type; the caller
    // casts it back by kind. One function type thus covers nested fields and array elements of all
    // three records. The lambdas in the table must capture nothing, since only then do they
    // convert to a plain function pointer.
    void* (*field)(const SkinTargets&);
};

// In the order the file is read.
const SkinSlot kSlots[] = {
    {u"MAIN", u"version", u"version", Kind::Int, u"main.MAIN.version",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN.version; }},
    {u"MAIN", u"name", u"name", Kind::Text, u"main.MAIN.name",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN.name; }},
    {u"MAIN_BODY", u"type", u"type", Kind::Int, u"main.MAIN_BODY.type",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_BODY.type; }},
    {u"MAIN_BODY", u"rect_default", u"rect_default", Kind::Rect, u"main.MAIN_BODY.rect_default",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_BODY.rect_default; }},
    {u"MAIN_BODY", u"rect_main", u"rect_main", Kind::Rect, u"main.MAIN_BODY.rect_main",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_BODY.rect_main; }},
    {u"MAIN_BODY", u"rect_mainex", u"rect_mainex", Kind::Rect, u"main.MAIN_BODY.rect_mainex",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_BODY.rect_mainex; }},
    {u"MAIN_BODY", u"rect_mini", u"rect_mini", Kind::Rect, u"main.MAIN_BODY.rect_mini",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_BODY.rect_mini; }},
    {u"MAIN_BODY", u"trans_color", u"trans_color", Kind::Color, u"main.MAIN_BODY.trans_color",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_BODY.trans_color; }},
    {u"MAIN_SKIN_RECT", u"body", u"body", Kind::Rect, u"main.MAIN_SKIN_RECT.body",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.body; }},
    {u"MAIN_SKIN_RECT", u"bodyex", u"bodyex", Kind::Rect, u"main.MAIN_SKIN_RECT.bodyex",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.bodyex; }},
    {u"MAIN_SKIN_RECT", u"miniL", u"miniL", Kind::Rect, u"main.MAIN_SKIN_RECT.miniL",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.miniL; }},
    {u"MAIN_SKIN_RECT", u"miniT", u"miniT", Kind::Rect, u"main.MAIN_SKIN_RECT.miniT",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.miniT; }},
    {u"MAIN_SKIN_RECT", u"miniR", u"miniR", Kind::Rect, u"main.MAIN_SKIN_RECT.miniR",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.miniR; }},
    {u"MAIN_SKIN_RECT", u"plB", u"plB", Kind::Rect, u"main.MAIN_SKIN_RECT.plB",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.plB; }},
    {u"MAIN_SKIN_RECT", u"plLU", u"plLU", Kind::Rect, u"main.MAIN_SKIN_RECT.plLU",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.plLU; }},
    {u"MAIN_SKIN_RECT", u"plLT", u"plLT", Kind::Rect, u"main.MAIN_SKIN_RECT.plLT",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.plLT; }},
    {u"MAIN_SKIN_RECT", u"plLB", u"plLB", Kind::Rect, u"main.MAIN_SKIN_RECT.plLB",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.plLB; }},
    {u"MAIN_SKIN_RECT", u"plRU", u"plRU", Kind::Rect, u"main.MAIN_SKIN_RECT.plRU",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.plRU; }},
    {u"MAIN_SKIN_RECT", u"plRT", u"plRT", Kind::Rect, u"main.MAIN_SKIN_RECT.plRT",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.plRT; }},
    {u"MAIN_SKIN_RECT", u"plRB", u"plRB", Kind::Rect, u"main.MAIN_SKIN_RECT.plRB",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.plRB; }},
    {u"MAIN_SKIN_RECT", u"eq", u"eq", Kind::Rect, u"main.MAIN_SKIN_RECT.eq",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.eq; }},
    {u"MAIN_SKIN_RECT", u"image", u"image", Kind::Rect, u"main.MAIN_SKIN_RECT.image",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.image; }},
    {u"MAIN_SKIN_RECT", u"visualL1", u"visualLM1", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL1",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[0]; }},
    {u"MAIN_SKIN_RECT", u"visualR1", u"visualRM1", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR1",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[0]; }},
    {u"MAIN_SKIN_RECT", u"visualL2", u"visualLM2", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL2",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[1]; }},
    {u"MAIN_SKIN_RECT", u"visualR2", u"visualRM2", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR2",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[1]; }},
    {u"MAIN_SKIN_RECT", u"visualL3", u"visualLM3", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL3",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[2]; }},
    {u"MAIN_SKIN_RECT", u"visualR3", u"visualRM3", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR3",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[2]; }},
    {u"MAIN_SKIN_RECT", u"visualL4", u"visualLM4", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL4",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[3]; }},
    {u"MAIN_SKIN_RECT", u"visualR4", u"visualRM4", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR4",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[3]; }},
    {u"MAIN_SKIN_RECT", u"visualL5", u"visualLM5", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL5",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[4]; }},
    {u"MAIN_SKIN_RECT", u"visualR5", u"visualRM5", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR5",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[4]; }},
    {u"MAIN_SKIN_RECT", u"visualL6", u"visualLM6", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL6",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[5]; }},
    {u"MAIN_SKIN_RECT", u"visualR6", u"visualRM6", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR6",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[5]; }},
    {u"MAIN_SKIN_RECT", u"visualL7", u"visualLM7", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL7",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[6]; }},
    {u"MAIN_SKIN_RECT", u"visualR7", u"visualRM7", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR7",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[6]; }},
    {u"MAIN_SKIN_RECT", u"visualL8", u"visualLM8", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL8",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[7]; }},
    {u"MAIN_SKIN_RECT", u"visualR8", u"visualRM8", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR8",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[7]; }},
    {u"MAIN_SKIN_RECT", u"visualL9", u"visualLM9", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL9",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[8]; }},
    {u"MAIN_SKIN_RECT", u"visualR9", u"visualRM9", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR9",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[8]; }},
    {u"MAIN_SKIN_RECT", u"visualL10", u"visualLM10", Kind::Rect, u"main.MAIN_SKIN_RECT.visualL10",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualL[9]; }},
    {u"MAIN_SKIN_RECT", u"visualR10", u"visualRM10", Kind::Rect, u"main.MAIN_SKIN_RECT.visualR10",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_SKIN_RECT.visualR[9]; }},
    {u"MAIN_CTRL_RECT", u"logo", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.logo",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.logo; }},
    {u"MAIN_CTRL_RECT", u"eqwnd", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.eqwnd",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.eqwnd; }},
    {u"MAIN_CTRL_RECT", u"imagewnd", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.imagewnd",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.imagewnd; }},
    {u"MAIN_CTRL_RECT", u"pl", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.pl",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.pl; }},
    {u"MAIN_CTRL_RECT", u"eq", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.eq",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.eq; }},
    {u"MAIN_CTRL_RECT", u"ml", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.ml",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.ml; }},
    {u"MAIN_CTRL_RECT", u"viz", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.viz",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.viz; }},
    {u"MAIN_CTRL_RECT", u"mini", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.mini",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.mini; }},
    {u"MAIN_CTRL_RECT", u"hide", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.hide",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.hide; }},
    {u"MAIN_CTRL_RECT", u"close", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.close",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.close; }},
    {u"MAIN_CTRL_RECT", u"size", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.size",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.size; }},
    {u"MAIN_CTRL_RECT", u"play", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.play",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.play; }},
    {u"MAIN_CTRL_RECT", u"prev", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.prev",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.prev; }},
    {u"MAIN_CTRL_RECT", u"next", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.next",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.next; }},
    {u"MAIN_CTRL_RECT", u"add", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.add",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.add; }},
    {u"MAIN_CTRL_RECT", u"save", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.save",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.save; }},
    {u"MAIN_CTRL_RECT", u"clear", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.clear",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.clear; }},
    {u"MAIN_CTRL_RECT", u"musicid", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.musicid",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.musicid; }},
    {u"MAIN_CTRL_RECT", u"volume", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.volume",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.volume; }},
    {u"MAIN_CTRL_RECT", u"mute", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.mute",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.mute; }},
    {u"MAIN_CTRL_RECT", u"remain", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.remain",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.remain; }},
    {u"MAIN_CTRL_RECT", u"time", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.time",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.time; }},
    {u"MAIN_CTRL_RECT", u"position", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.position",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.position; }},
    {u"MAIN_CTRL_RECT", u"repeat", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.repeat",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.repeat; }},
    {u"MAIN_CTRL_RECT", u"random", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.random",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.random; }},
    {u"MAIN_CTRL_RECT", u"visual_left", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.visual_left",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.visual_left; }},
    {u"MAIN_CTRL_RECT", u"visual_right", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.visual_right",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.visual_right; }},
    {u"MAIN_CTRL_RECT", u"title", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.title",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.title; }},
    {u"MAIN_CTRL_RECT", u"artist", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.artist",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.artist; }},
    {u"MAIN_CTRL_RECT", u"type", nullptr, Kind::Rect, u"main.MAIN_CTRL_RECT.type",
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.type; }},
    {u"MINI_CTRL_RECT", nullptr, u"logo", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.logo; }},
    {u"MINI_CTRL_RECT", nullptr, u"mini", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.mini; }},
    {u"MINI_CTRL_RECT", nullptr, u"hide", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.hide; }},
    {u"MINI_CTRL_RECT", nullptr, u"close", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.close; }},
    {u"MINI_CTRL_RECT", nullptr, u"size", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.size; }},
    {u"MINI_CTRL_RECT", nullptr, u"volume", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.volume; }},
    {u"MINI_CTRL_RECT", nullptr, u"mute", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.mute; }},
    {u"MINI_CTRL_RECT", nullptr, u"ml", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.ml; }},
    {u"MINI_CTRL_RECT", nullptr, u"time", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.time; }},
    {u"MINI_CTRL_RECT", nullptr, u"remain", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.remain; }},
    {u"MINI_CTRL_RECT", nullptr, u"preset", Kind::Rect, u"main.MINI_CTRL_RECT.preset",
     [](const SkinTargets& t) -> void* { return &t.main->MINI_CTRL_RECT.preset; }},
    {u"MINI_CTRL_RECT", nullptr, u"play", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.play; }},
    {u"MINI_CTRL_RECT", nullptr, u"prev", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.prev; }},
    {u"MINI_CTRL_RECT", nullptr, u"next", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.next; }},
    {u"MINI_CTRL_RECT", nullptr, u"visual_left", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.visual_left; }},
    {u"MINI_CTRL_RECT", nullptr, u"visual_right", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.visual_right; }},
    {u"MINI_CTRL_RECT", nullptr, u"title", Kind::Rect, nullptr,
     [](const SkinTargets& t) -> void* { return &t.main->MAIN_CTRL_RECT.title; }},
    {u"EQ_CTRL_RECT", u"close", u"close", Kind::Rect, u"main.EQ_CTRL_RECT.close",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.close; }},
    {u"EQ_CTRL_RECT", u"save", u"save", Kind::Rect, u"main.EQ_CTRL_RECT.save",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.save; }},
    {u"EQ_CTRL_RECT", u"delete", u"delete", Kind::Rect, u"main.EQ_CTRL_RECT.delete",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.delete_; }},
    {u"EQ_CTRL_RECT", u"reset", u"reset", Kind::Rect, u"main.EQ_CTRL_RECT.reset",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.reset; }},
    {u"EQ_CTRL_RECT", u"preset", u"preset", Kind::Rect, u"main.EQ_CTRL_RECT.preset",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.preset; }},
    {u"EQ_CTRL_RECT", u"eq1", u"eq1", Kind::Rect, u"main.EQ_CTRL_RECT.eq1",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[0]; }},
    {u"EQ_CTRL_RECT", u"eq2", u"eq2", Kind::Rect, u"main.EQ_CTRL_RECT.eq2",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[1]; }},
    {u"EQ_CTRL_RECT", u"eq3", u"eq3", Kind::Rect, u"main.EQ_CTRL_RECT.eq3",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[2]; }},
    {u"EQ_CTRL_RECT", u"eq4", u"eq4", Kind::Rect, u"main.EQ_CTRL_RECT.eq4",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[3]; }},
    {u"EQ_CTRL_RECT", u"eq5", u"eq5", Kind::Rect, u"main.EQ_CTRL_RECT.eq5",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[4]; }},
    {u"EQ_CTRL_RECT", u"eq6", u"eq6", Kind::Rect, u"main.EQ_CTRL_RECT.eq6",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[5]; }},
    {u"EQ_CTRL_RECT", u"eq7", u"eq7", Kind::Rect, u"main.EQ_CTRL_RECT.eq7",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[6]; }},
    {u"EQ_CTRL_RECT", u"eq8", u"eq8", Kind::Rect, u"main.EQ_CTRL_RECT.eq8",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[7]; }},
    {u"EQ_CTRL_RECT", u"eq9", u"eq9", Kind::Rect, u"main.EQ_CTRL_RECT.eq9",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[8]; }},
    {u"EQ_CTRL_RECT", u"eq10", u"eq10", Kind::Rect, u"main.EQ_CTRL_RECT.eq10",
     [](const SkinTargets& t) -> void* { return &t.main->EQ_CTRL_RECT.eq[9]; }},
    {u"ML_BODY", u"type", u"type", Kind::Int, u"ml.ML_BODY.type",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_BODY.type; }},
    {u"ML_BODY", u"rect_default", u"rect_default", Kind::Rect, u"ml.ML_BODY.rect_default",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_BODY.rect_default; }},
    {u"ML_BODY", u"rect_ml", u"rect_ml", Kind::Rect, u"ml.ML_BODY.rect_ml",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_BODY.rect_ml; }},
    {u"ML_BODY", u"trans_color", u"trans_color", Kind::Color, u"ml.ML_BODY.trans_color",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_BODY.trans_color; }},
    {u"ML_SKIN_RECT", u"mlUL", u"mlUL", Kind::Rect, u"ml.ML_SKIN_RECT.mlUL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlUL; }},
    {u"ML_SKIN_RECT", u"mlUT", u"mlUT", Kind::Rect, u"ml.ML_SKIN_RECT.mlUT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlUT; }},
    {u"ML_SKIN_RECT", u"mlUR", u"mlUR", Kind::Rect, u"ml.ML_SKIN_RECT.mlUR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlUR; }},
    {u"ML_SKIN_RECT", u"mlBL", u"mlBL", Kind::Rect, u"ml.ML_SKIN_RECT.mlBL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlBL; }},
    {u"ML_SKIN_RECT", u"mlBT", u"mlBT", Kind::Rect, u"ml.ML_SKIN_RECT.mlBT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlBT; }},
    {u"ML_SKIN_RECT", u"mlBR", u"mlBR", Kind::Rect, u"ml.ML_SKIN_RECT.mlBR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlBR; }},
    {u"ML_SKIN_RECT", u"mlLU", u"mlLU", Kind::Rect, u"ml.ML_SKIN_RECT.mlLU",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlLU; }},
    {u"ML_SKIN_RECT", u"mlLT", u"mlLT", Kind::Rect, u"ml.ML_SKIN_RECT.mlLT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlLT; }},
    {u"ML_SKIN_RECT", u"mlLB", u"mlLB", Kind::Rect, u"ml.ML_SKIN_RECT.mlLB",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlLB; }},
    {u"ML_SKIN_RECT", u"mlRU", u"mlRU", Kind::Rect, u"ml.ML_SKIN_RECT.mlRU",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlRU; }},
    {u"ML_SKIN_RECT", u"mlRT", u"mlRT", Kind::Rect, u"ml.ML_SKIN_RECT.mlRT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlRT; }},
    {u"ML_SKIN_RECT", u"mlRB", u"mlRB", Kind::Rect, u"ml.ML_SKIN_RECT.mlRB",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlRB; }},
    {u"ML_SKIN_RECT", u"mlULB", u"mlULB", Kind::Rect, u"ml.ML_SKIN_RECT.mlULB",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlULB; }},
    {u"ML_SKIN_RECT", u"mlBLB", u"mlBLB", Kind::Rect, u"ml.ML_SKIN_RECT.mlBLB",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlBLB; }},
    {u"ML_SKIN_RECT", u"mlBRB", u"mlBRB", Kind::Rect, u"ml.ML_SKIN_RECT.mlBRB",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlBRB; }},
    {u"ML_SKIN_RECT", u"mlHTL", u"mlHTL", Kind::Rect, u"ml.ML_SKIN_RECT.mlHTL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlHTL; }},
    {u"ML_SKIN_RECT", u"mlHTT", u"mlHTT", Kind::Rect, u"ml.ML_SKIN_RECT.mlHTT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlHTT; }},
    {u"ML_SKIN_RECT", u"mlHTR", u"mlHTR", Kind::Rect, u"ml.ML_SKIN_RECT.mlHTR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlHTR; }},
    {u"ML_SKIN_RECT", u"mlSTL", u"mlSTL", Kind::Rect, u"ml.ML_SKIN_RECT.mlSTL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlSTL; }},
    {u"ML_SKIN_RECT", u"mlSTT", u"mlSTT", Kind::Rect, u"ml.ML_SKIN_RECT.mlSTT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlSTT; }},
    {u"ML_SKIN_RECT", u"mlSTR", u"mlSTR", Kind::Rect, u"ml.ML_SKIN_RECT.mlSTR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlSTR; }},
    {u"ML_SKIN_RECT", u"mlETL", u"mlETL", Kind::Rect, u"ml.ML_SKIN_RECT.mlETL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlETL; }},
    {u"ML_SKIN_RECT", u"mlETT", u"mlETT", Kind::Rect, u"ml.ML_SKIN_RECT.mlETT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlETT; }},
    {u"ML_SKIN_RECT", u"mlETR", u"mlETR", Kind::Rect, u"ml.ML_SKIN_RECT.mlETR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlETR; }},
    {u"ML_SKIN_RECT", u"msTTL", u"msTTL", Kind::Rect, u"ml.ML_SKIN_RECT.msTTL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.msTTL; }},
    {u"ML_SKIN_RECT", u"msTTT", u"msTTT", Kind::Rect, u"ml.ML_SKIN_RECT.msTTT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.msTTT; }},
    {u"ML_SKIN_RECT", u"msTTR", u"msTTR", Kind::Rect, u"ml.ML_SKIN_RECT.msTTR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.msTTR; }},
    {u"ML_SKIN_RECT", u"msPNL", u"msPNL", Kind::Rect, u"ml.ML_SKIN_RECT.msPNL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.msPNL; }},
    {u"ML_SKIN_RECT", u"msPNT", u"msPNT", Kind::Rect, u"ml.ML_SKIN_RECT.msPNT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.msPNT; }},
    {u"ML_SKIN_RECT", u"msPNR", u"msPNR", Kind::Rect, u"ml.ML_SKIN_RECT.msPNR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.msPNR; }},
    {u"ML_SKIN_RECT", u"msPFL", u"msPFL", Kind::Rect, u"ml.ML_SKIN_RECT.msPFL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.msPFL; }},
    {u"ML_SKIN_RECT", u"msPFT", u"msPFT", Kind::Rect, u"ml.ML_SKIN_RECT.msPFT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.msPFT; }},
    {u"ML_SKIN_RECT", u"msPFR", u"msPFR", Kind::Rect, u"ml.ML_SKIN_RECT.msPFR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.msPFR; }},
    {u"ML_SKIN_RECT", u"mlMFL", u"mlMFL", Kind::Rect, u"ml.ML_SKIN_RECT.mlMFL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlMFL; }},
    {u"ML_SKIN_RECT", u"mlMFT", u"mlMFT", Kind::Rect, u"ml.ML_SKIN_RECT.mlMFT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlMFT; }},
    {u"ML_SKIN_RECT", u"mlMFR", u"mlMFR", Kind::Rect, u"ml.ML_SKIN_RECT.mlMFR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlMFR; }},
    {u"ML_SKIN_RECT", u"mlMDL", u"mlMDL", Kind::Rect, u"ml.ML_SKIN_RECT.mlMDL",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlMDL; }},
    {u"ML_SKIN_RECT", u"mlMDT", u"mlMDT", Kind::Rect, u"ml.ML_SKIN_RECT.mlMDT",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlMDT; }},
    {u"ML_SKIN_RECT", u"mlMDR", u"mlMDR", Kind::Rect, u"ml.ML_SKIN_RECT.mlMDR",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.mlMDR; }},
    {u"ML_SKIN_RECT", u"progress", u"progress", Kind::Rect, u"ml.ML_SKIN_RECT.progress",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.progress; }},
    {u"ML_SKIN_RECT", u"localtreebar", u"localtreebar", Kind::Rect, u"ml.ML_SKIN_RECT.localtreebar",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.localtreebar; }},
    {u"ML_SKIN_RECT", u"devicetreebar", u"devicetreebar", Kind::Rect,
     u"ml.ML_SKIN_RECT.devicetreebar",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.devicetreebar; }},
    {u"ML_SKIN_RECT", u"cdtreebar", u"cdtreebar", Kind::Rect, u"ml.ML_SKIN_RECT.cdtreebar",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_SKIN_RECT.cdtreebar; }},
    {u"ML_CTRL_RECT", u"menu_file", u"menu_file", Kind::Point, u"ml.ML_CTRL_RECT.menu_file",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.menu_file; }},
    {u"ML_CTRL_RECT", u"menu_play", u"menu_play", Kind::Point, u"ml.ML_CTRL_RECT.menu_play",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.menu_play; }},
    {u"ML_CTRL_RECT", u"menu_view", u"menu_view", Kind::Point, u"ml.ML_CTRL_RECT.menu_view",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.menu_view; }},
    {u"ML_CTRL_RECT", u"menu_option", u"menu_option", Kind::Point, u"ml.ML_CTRL_RECT.menu_option",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.menu_option; }},
    {u"ML_CTRL_RECT", u"menu_help", u"menu_help", Kind::Point, u"ml.ML_CTRL_RECT.menu_help",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.menu_help; }},
    {u"ML_CTRL_RECT", u"close", u"close", Kind::Rect, u"ml.ML_CTRL_RECT.close",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.close; }},
    {u"ML_CTRL_RECT", u"size", u"size", Kind::Rect, u"ml.ML_CTRL_RECT.size",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.size; }},
    {u"ML_CTRL_RECT", u"search", u"search", Kind::Rect, u"ml.ML_CTRL_RECT.search",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.search; }},
    {u"ML_CTRL_RECT", u"searchrange", u"searchrange", Kind::Rect, u"ml.ML_CTRL_RECT.searchrange",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.searchrange; }},
    {u"ML_CTRL_RECT", u"searchpoint", u"searchpoint", Kind::Point, u"ml.ML_CTRL_RECT.searchpoint",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.searchpoint; }},
    {u"ML_CTRL_RECT", u"editpoint", u"editpoint", Kind::Point, u"ml.ML_CTRL_RECT.editpoint",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.editpoint; }},
    {u"ML_CTRL_RECT", u"upper_border", u"upper_border", Kind::Rect, u"ml.ML_CTRL_RECT.upper_border",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.upper_border; }},
    {u"ML_CTRL_RECT", u"bottom_left_border", u"bottom_left_border", Kind::Rect,
     u"ml.ML_CTRL_RECT.bottom_left_border",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.bottom_left_border; }},
    {u"ML_CTRL_RECT", u"bottom_right_border", u"bottom_right_border", Kind::Rect,
     u"ml.ML_CTRL_RECT.bottom_right_border",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.bottom_right_border; }},
    {u"ML_CTRL_RECT", u"information", u"information", Kind::Rect, u"ml.ML_CTRL_RECT.information",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.information; }},
    {u"ML_CTRL_RECT", u"play", u"play", Kind::Rect, u"ml.ML_CTRL_RECT.play",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.play; }},
    {u"ML_CTRL_RECT", u"add", u"add", Kind::Rect, u"ml.ML_CTRL_RECT.add",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.add; }},
    {u"ML_CTRL_RECT", u"new_playlist", u"new_playlist", Kind::Rect, u"ml.ML_CTRL_RECT.new_playlist",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.new_playlist; }},
    {u"ML_CTRL_RECT", u"clear", u"clear", Kind::Rect, u"ml.ML_CTRL_RECT.clear",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.clear; }},
    {u"ML_CTRL_RECT", u"transfer", u"transfer", Kind::Rect, u"ml.ML_CTRL_RECT.transfer",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.transfer; }},
    {u"ML_CTRL_RECT", u"encoding", u"encoding", Kind::Rect, u"ml.ML_CTRL_RECT.encoding",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.encoding; }},
    {u"ML_CTRL_RECT", u"musicid", u"musicid", Kind::Rect, u"ml.ML_CTRL_RECT.musicid",
     [](const SkinTargets& t) -> void* { return &t.ml->ML_CTRL_RECT.musicid; }},
    {u"MAIN_ELEMENT", u"main_title_font", u"mini_title_font", Kind::Text,
     u"el.MAIN_ELEMENT.main_title_font",
     [](const SkinTargets& t) -> void* { return &t.el->MAIN_ELEMENT.main_title_font; }},
    {u"MAIN_ELEMENT", u"main_title_size", u"mini_title_size", Kind::Int,
     u"el.MAIN_ELEMENT.main_title_size",
     [](const SkinTargets& t) -> void* { return &t.el->MAIN_ELEMENT.main_title_size; }},
    {u"MAIN_ELEMENT", u"main_title_text_color", u"mini_title_text_color", Kind::Color,
     u"el.MAIN_ELEMENT.main_title_text_color",
     [](const SkinTargets& t) -> void* { return &t.el->MAIN_ELEMENT.main_title_text_color; }},
    {u"MAIN_ELEMENT", u"artist_font", u"artist_font", Kind::Text, u"el.MAIN_ELEMENT.artist_font",
     [](const SkinTargets& t) -> void* { return &t.el->MAIN_ELEMENT.artist_font; }},
    {u"MAIN_ELEMENT", u"artist_size", u"artist_size", Kind::Int, u"el.MAIN_ELEMENT.artist_size",
     [](const SkinTargets& t) -> void* { return &t.el->MAIN_ELEMENT.artist_size; }},
    {u"MAIN_ELEMENT", u"artist_text_color", u"artist_text_color", Kind::Color,
     u"el.MAIN_ELEMENT.artist_text_color",
     [](const SkinTargets& t) -> void* { return &t.el->MAIN_ELEMENT.artist_text_color; }},
    {u"MAIN_ELEMENT", u"type_font", u"type_font", Kind::Text, u"el.MAIN_ELEMENT.type_font",
     [](const SkinTargets& t) -> void* { return &t.el->MAIN_ELEMENT.type_font; }},
    {u"MAIN_ELEMENT", u"type_size", u"type_size", Kind::Int, u"el.MAIN_ELEMENT.type_size",
     [](const SkinTargets& t) -> void* { return &t.el->MAIN_ELEMENT.type_size; }},
    {u"MAIN_ELEMENT", u"type_text_color", u"type_text_color", Kind::Color,
     u"el.MAIN_ELEMENT.type_text_color",
     [](const SkinTargets& t) -> void* { return &t.el->MAIN_ELEMENT.type_text_color; }},
    {u"EQ_ELEMENT", u"main_font", u"mini_font", Kind::Text, u"el.EQ_ELEMENT.main_font",
     [](const SkinTargets& t) -> void* { return &t.el->EQ_ELEMENT.main_font; }},
    {u"EQ_ELEMENT", u"main_size", u"mini_size", Kind::Int, u"el.EQ_ELEMENT.main_size",
     [](const SkinTargets& t) -> void* { return &t.el->EQ_ELEMENT.main_size; }},
    {u"EQ_ELEMENT", u"main_text_color", u"mini_text_color", Kind::Color,
     u"el.EQ_ELEMENT.main_text_color",
     [](const SkinTargets& t) -> void* { return &t.el->EQ_ELEMENT.main_text_color; }},
    {u"LIST_ELEMENT", u"font", u"font", Kind::Text, u"el.LIST_ELEMENT.font",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.font; }},
    {u"LIST_ELEMENT", u"size", u"size", Kind::Int, u"el.LIST_ELEMENT.size",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.size; }},
    {u"LIST_ELEMENT", u"height", u"height", Kind::Int, u"el.LIST_ELEMENT.height",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.height; }},
    {u"LIST_ELEMENT", u"bk_color", u"bk_color", Kind::Color, u"el.LIST_ELEMENT.bk_color",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.bk_color; }},
    {u"LIST_ELEMENT", u"bk_color2", u"bk_color2", Kind::Color, u"el.LIST_ELEMENT.bk_color2",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.bk_color2; }},
    {u"LIST_ELEMENT", u"bk_sel_color", u"bk_sel_color", Kind::Color,
     u"el.LIST_ELEMENT.bk_sel_color",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.bk_sel_color; }},
    {u"LIST_ELEMENT", u"text_color", u"text_color", Kind::Color, u"el.LIST_ELEMENT.text_color",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.text_color; }},
    {u"LIST_ELEMENT", u"text_sel_color", u"text_sel_color", Kind::Color,
     u"el.LIST_ELEMENT.text_sel_color",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.text_sel_color; }},
    {u"LIST_ELEMENT", u"text_play_color", u"text_play_color", Kind::Color,
     u"el.LIST_ELEMENT.text_play_color",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.text_play_color; }},
    {u"LIST_ELEMENT", u"text_dis_color", u"text_dis_color", Kind::Color,
     u"el.LIST_ELEMENT.text_dis_color",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.text_dis_color; }},
    {u"LIST_ELEMENT", u"bound_progress_color", u"bound_progress_color", Kind::Color,
     u"el.LIST_ELEMENT.bound_progress_color",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.bound_progress_color; }},
    {u"LIST_ELEMENT", u"text_progress_color", u"text_progress_color", Kind::Color,
     u"el.LIST_ELEMENT.text_progress_color",
     [](const SkinTargets& t) -> void* { return &t.el->LIST_ELEMENT.text_progress_color; }},
    {u"TREE_ELEMENT", u"font", u"font", Kind::Text, u"el.TREE_ELEMENT.font",
     [](const SkinTargets& t) -> void* { return &t.el->TREE_ELEMENT.font; }},
    {u"TREE_ELEMENT", u"size", u"size", Kind::Int, u"el.TREE_ELEMENT.size",
     [](const SkinTargets& t) -> void* { return &t.el->TREE_ELEMENT.size; }},
    {u"TREE_ELEMENT", u"height", u"height", Kind::Int, u"el.TREE_ELEMENT.height",
     [](const SkinTargets& t) -> void* { return &t.el->TREE_ELEMENT.height; }},
    {u"TREE_ELEMENT", u"bk_color", u"bk_color", Kind::Color, u"el.TREE_ELEMENT.bk_color",
     [](const SkinTargets& t) -> void* { return &t.el->TREE_ELEMENT.bk_color; }},
    {u"TREE_ELEMENT", u"tree_local_color", u"tree_local_color", Kind::Color,
     u"el.TREE_ELEMENT.tree_local_color",
     [](const SkinTargets& t) -> void* { return &t.el->TREE_ELEMENT.tree_local_color; }},
    {u"TREE_ELEMENT", u"tree_device_color", u"tree_device_color", Kind::Color,
     u"el.TREE_ELEMENT.tree_device_color",
     [](const SkinTargets& t) -> void* { return &t.el->TREE_ELEMENT.tree_device_color; }},
    {u"TREE_ELEMENT", u"tree_cd_color", u"tree_cd_color", Kind::Color,
     u"el.TREE_ELEMENT.tree_cd_color",
     [](const SkinTargets& t) -> void* { return &t.el->TREE_ELEMENT.tree_cd_color; }},
    {u"TREE_ELEMENT", u"text_color", u"text_color", Kind::Color, u"el.TREE_ELEMENT.text_color",
     [](const SkinTargets& t) -> void* { return &t.el->TREE_ELEMENT.text_color; }},
    {u"TREE_ELEMENT", u"text_dis_color", u"text_dis_color", Kind::Color,
     u"el.TREE_ELEMENT.text_dis_color",
     [](const SkinTargets& t) -> void* { return &t.el->TREE_ELEMENT.text_dis_color; }},
    {u"TRANSFER_ELEMENT", u"font", u"font", Kind::Text, u"el.TRANSFER_ELEMENT.font",
     [](const SkinTargets& t) -> void* { return &t.el->TRANSFER_ELEMENT.font; }},
    {u"TRANSFER_ELEMENT", u"size", u"size", Kind::Int, u"el.TRANSFER_ELEMENT.size",
     [](const SkinTargets& t) -> void* { return &t.el->TRANSFER_ELEMENT.size; }},
    {u"TRANSFER_ELEMENT", u"text_color", u"text_color", Kind::Color,
     u"el.TRANSFER_ELEMENT.text_color",
     [](const SkinTargets& t) -> void* { return &t.el->TRANSFER_ELEMENT.text_color; }},
    {u"SEARCH_ELEMENT", u"font", u"font", Kind::Text, u"el.SEARCH_ELEMENT.font",
     [](const SkinTargets& t) -> void* { return &t.el->SEARCH_ELEMENT.font; }},
    {u"SEARCH_ELEMENT", u"size", u"size", Kind::Int, u"el.SEARCH_ELEMENT.size",
     [](const SkinTargets& t) -> void* { return &t.el->SEARCH_ELEMENT.size; }},
    {u"SEARCH_ELEMENT", u"text_color", u"text_color", Kind::Color, u"el.SEARCH_ELEMENT.text_color",
     [](const SkinTargets& t) -> void* { return &t.el->SEARCH_ELEMENT.text_color; }},
    {u"SEARCH_ELEMENT", u"bk_color", u"bk_color", Kind::Color, u"el.SEARCH_ELEMENT.bk_color",
     [](const SkinTargets& t) -> void* { return &t.el->SEARCH_ELEMENT.bk_color; }},
    {u"MENU_ELEMENT", u"font", u"font", Kind::Text, u"el.MENU_ELEMENT.font",
     [](const SkinTargets& t) -> void* { return &t.el->MENU_ELEMENT.font; }},
    {u"MENU_ELEMENT", u"size", u"size", Kind::Int, u"el.MENU_ELEMENT.size",
     [](const SkinTargets& t) -> void* { return &t.el->MENU_ELEMENT.size; }},
    {u"MENU_ELEMENT", u"bold", u"bold", Kind::Int, u"el.MENU_ELEMENT.bold",
     [](const SkinTargets& t) -> void* { return &t.el->MENU_ELEMENT.bold; }},
    {u"MENU_ELEMENT", u"text_color", u"text_color", Kind::Color, u"el.MENU_ELEMENT.text_color",
     [](const SkinTargets& t) -> void* { return &t.el->MENU_ELEMENT.text_color; }},
    {u"MENU_ELEMENT", u"sel_text_color", u"sel_text_color", Kind::Color,
     u"el.MENU_ELEMENT.sel_text_color",
     [](const SkinTargets& t) -> void* { return &t.el->MENU_ELEMENT.sel_text_color; }},
    {u"MENU_ELEMENT", u"down_text_color", u"down_text_color", Kind::Color,
     u"el.MENU_ELEMENT.down_text_color",
     [](const SkinTargets& t) -> void* { return &t.el->MENU_ELEMENT.down_text_color; }},
    {u"SCROLLBAR_ELEMENT", u"trans_color", u"trans_color", Kind::Color,
     u"el.SCROLLBAR_ELEMENT.trans_color",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_ELEMENT.trans_color; }},
    {u"SCROLLBAR_CTRL_RECT", u"left", u"left", Kind::Rect, u"el.SCROLLBAR_CTRL_RECT.left",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.left; }},
    {u"SCROLLBAR_CTRL_RECT", u"right", u"right", Kind::Rect, u"el.SCROLLBAR_CTRL_RECT.right",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.right; }},
    {u"SCROLLBAR_CTRL_RECT", u"left_shadow", u"left_shadow", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.left_shadow",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.left_shadow; }},
    {u"SCROLLBAR_CTRL_RECT", u"right_shadow", u"right_shadow", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.right_shadow",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.right_shadow; }},
    {u"SCROLLBAR_CTRL_RECT", u"tick_horz", u"tick_horz", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.tick_horz",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.tick_horz; }},
    {u"SCROLLBAR_CTRL_RECT", u"tile_horz", u"tile_horz", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.tile_horz",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.tile_horz; }},
    {u"SCROLLBAR_CTRL_RECT", u"top", u"top", Kind::Rect, u"el.SCROLLBAR_CTRL_RECT.top",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.top; }},
    {u"SCROLLBAR_CTRL_RECT", u"bottom", u"bottom", Kind::Rect, u"el.SCROLLBAR_CTRL_RECT.bottom",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.bottom; }},
    {u"SCROLLBAR_CTRL_RECT", u"top_shadow", u"top_shadow", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.top_shadow",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.top_shadow; }},
    {u"SCROLLBAR_CTRL_RECT", u"bottom_shadow", u"bottom_shadow", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.bottom_shadow",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.bottom_shadow; }},
    {u"SCROLLBAR_CTRL_RECT", u"tick_vert", u"tick_vert", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.tick_vert",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.tick_vert; }},
    {u"SCROLLBAR_CTRL_RECT", u"tile_vert", u"tile_vert", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.tile_vert",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.tile_vert; }},
    {u"SCROLLBAR_CTRL_RECT", u"corner_bottom", u"corner_bottom", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.corner_bottom",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.corner_bottom; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_left", u"header_left", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_left",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_left; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_right", u"header_right", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_right",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_right; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_tile", u"header_tile", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_tile",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_tile; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_focus_left", u"header_focus_left", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_focus_left",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_focus_left; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_focus_tile", u"header_focus_tile", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_focus_tile",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_focus_tile; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_focus_right", u"header_focus_right", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_focus_right",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_focus_right; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_up_arrow", u"header_up_arrow", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_up_arrow",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_up_arrow; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_down_arrow", u"header_down_arrow", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_down_arrow",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_down_arrow; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_drop_arrow", u"header_drop_arrow", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_drop_arrow",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_drop_arrow; }},
    {u"SCROLLBAR_CTRL_RECT", u"header_drop_focus_arrow", u"header_drop_focus_arrow", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.header_drop_focus_arrow",
     [](const SkinTargets& t)
         -> void* { return &t.el->SCROLLBAR_CTRL_RECT.header_drop_focus_arrow; }},
    {u"SCROLLBAR_CTRL_RECT", u"spliter_v_upper", u"spliter_v_upper", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.spliter_v_upper",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.spliter_v_upper; }},
    {u"SCROLLBAR_CTRL_RECT", u"spliter_v_tile", u"spliter_v_tile", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.spliter_v_tile",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.spliter_v_tile; }},
    {u"SCROLLBAR_CTRL_RECT", u"spliter_v_center", u"spliter_v_center", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.spliter_v_center",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.spliter_v_center; }},
    {u"SCROLLBAR_CTRL_RECT", u"spliter_v_bottom", u"spliter_v_bottom", Kind::Rect,
     u"el.SCROLLBAR_CTRL_RECT.spliter_v_bottom",
     [](const SkinTargets& t) -> void* { return &t.el->SCROLLBAR_CTRL_RECT.spliter_v_bottom; }},
    {u"INFORMATION_ELEMENT", u"font", u"font", Kind::Text, u"el.INFORMATION_ELEMENT.font",
     [](const SkinTargets& t) -> void* { return &t.el->INFORMATION_ELEMENT.font; }},
    {u"INFORMATION_ELEMENT", u"size", u"size", Kind::Int, u"el.INFORMATION_ELEMENT.size",
     [](const SkinTargets& t) -> void* { return &t.el->INFORMATION_ELEMENT.size; }},
    {u"INFORMATION_ELEMENT", u"shadow", u"shadow", Kind::Int, u"el.INFORMATION_ELEMENT.shadow",
     [](const SkinTargets& t) -> void* { return &t.el->INFORMATION_ELEMENT.shadow; }},
    {u"INFORMATION_ELEMENT", u"text_color", u"text_color", Kind::Color,
     u"el.INFORMATION_ELEMENT.text_color",
     [](const SkinTargets& t) -> void* { return &t.el->INFORMATION_ELEMENT.text_color; }},
    {u"INFORMATION_ELEMENT", u"shadow_color", u"shadow_color", Kind::Color,
     u"el.INFORMATION_ELEMENT.shadow_color",
     [](const SkinTargets& t) -> void* { return &t.el->INFORMATION_ELEMENT.shadow_color; }},
    {u"BUTTON_CTRL_RECT", u"up_left", u"up_left", Kind::Rect, u"el.BUTTON_CTRL_RECT.up_left",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_CTRL_RECT.up_left; }},
    {u"BUTTON_CTRL_RECT", u"up_tile", u"up_tile", Kind::Rect, u"el.BUTTON_CTRL_RECT.up_tile",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_CTRL_RECT.up_tile; }},
    {u"BUTTON_CTRL_RECT", u"up_right", u"up_right", Kind::Rect, u"el.BUTTON_CTRL_RECT.up_right",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_CTRL_RECT.up_right; }},
    {u"BUTTON_CTRL_RECT", u"down_left", u"down_left", Kind::Rect, u"el.BUTTON_CTRL_RECT.down_left",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_CTRL_RECT.down_left; }},
    {u"BUTTON_CTRL_RECT", u"down_tile", u"down_tile", Kind::Rect, u"el.BUTTON_CTRL_RECT.down_tile",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_CTRL_RECT.down_tile; }},
    {u"BUTTON_CTRL_RECT", u"down_right", u"down_right", Kind::Rect,
     u"el.BUTTON_CTRL_RECT.down_right",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_CTRL_RECT.down_right; }},
    {u"BUTTON_CTRL_RECT", u"disable_left", u"disable_left", Kind::Rect,
     u"el.BUTTON_CTRL_RECT.disable_left",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_CTRL_RECT.disable_left; }},
    {u"BUTTON_CTRL_RECT", u"disable_tile", u"disable_tile", Kind::Rect,
     u"el.BUTTON_CTRL_RECT.disable_tile",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_CTRL_RECT.disable_tile; }},
    {u"BUTTON_CTRL_RECT", u"disable_right", u"disable_right", Kind::Rect,
     u"el.BUTTON_CTRL_RECT.disable_right",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_CTRL_RECT.disable_right; }},
    {u"HEADER_ELEMENT", u"font", u"font", Kind::Text, u"el.HEADER_ELEMENT.font",
     [](const SkinTargets& t) -> void* { return &t.el->HEADER_ELEMENT.font; }},
    {u"HEADER_ELEMENT", u"size", u"size", Kind::Int, u"el.HEADER_ELEMENT.size",
     [](const SkinTargets& t) -> void* { return &t.el->HEADER_ELEMENT.size; }},
    {u"HEADER_ELEMENT", u"color", u"color", Kind::Color, u"el.HEADER_ELEMENT.color",
     [](const SkinTargets& t) -> void* { return &t.el->HEADER_ELEMENT.color; }},
    {u"HEADER_ELEMENT", u"library_color", u"library_color", Kind::Color,
     u"el.HEADER_ELEMENT.library_color",
     [](const SkinTargets& t) -> void* { return &t.el->HEADER_ELEMENT.library_color; }},
    {u"BUTTON_ELEMENT", u"font", u"font", Kind::Text, u"el.BUTTON_ELEMENT.font",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_ELEMENT.font; }},
    {u"BUTTON_ELEMENT", u"size", u"size", Kind::Int, u"el.BUTTON_ELEMENT.size",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_ELEMENT.size; }},
    {u"BUTTON_ELEMENT", u"bold", u"bold", Kind::Int, u"el.BUTTON_ELEMENT.bold",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_ELEMENT.bold; }},
    {u"BUTTON_ELEMENT", u"align", u"align", Kind::Int, u"el.BUTTON_ELEMENT.align",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_ELEMENT.align; }},
    {u"BUTTON_ELEMENT", u"color", u"color", Kind::Color, u"el.BUTTON_ELEMENT.color",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_ELEMENT.color; }},
    {u"BUTTON_ELEMENT", u"disable_color", u"disable_color", Kind::Color,
     u"el.BUTTON_ELEMENT.disable_color",
     [](const SkinTargets& t) -> void* { return &t.el->BUTTON_ELEMENT.disable_color; }},
};

// Whether s ends in tail, compared exactly and with regard to case. An empty tail matches any s,
// even an empty one.
bool endsWith(std::u16string_view s, std::u16string_view tail) {
    // The length test has to come first: sizes are unsigned, so with an s shorter than tail the
    // subtraction would wrap to a huge number and substr would throw. "main_title_size" has 15
    // characters and "_size" has 5, so substr(10) yields "_size" and matches; "size" has only 4
    // and is refused before the subtraction.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Tells font names from other text, so that LoadSkinInfo replaces the word "default" only where a
// font is meant. The key "name" of section MAIN fails this test, so a skin that is called
// "default" keeps its name.
bool isFontKey(std::u16string_view key) {
    // The bare "font" needs its own comparison because it is shorter than the suffix. The suffix
    // then covers the longer keys of both modes, such as artist_font, main_title_font and
    // mini_title_font.
    return key == u"font" || endsWith(key, u"_font");
}

// Tells font sizes from the other whole numbers. LoadSkinInfo uses it to put in the default size
// and SkinSizesInRange to apply the upper limit, so both agree on which keys are font sizes. Keys
// such as version, type, bold, align, shadow and height do not match. Ask it only about Int rows,
// since some rectangles are also called "size".
bool isSizeKey(std::u16string_view key) {
    // The underscore is part of the suffix: type_size and mini_size match, while a word that
    // merely ends in the same letters, such as "resize", would not.
    return key == u"size" || endsWith(key, u"_size");
}

// Searches a short fixed list for the language code and returns the margin beside it: "eng" gives
// 14 and "kor" gives 20. The match is exact, so "ENG" or "en" would not be found and would get the
// fallback of 10. LoadSkinInfo passes in what GetUILanguage returns.
int menuTitleMargin(const std::u16string& language) {
    // Static, so the list is not rebuilt at each call. The order of the entries does not matter
    // while each code appears once; with a code listed twice the earlier entry would win.
    static const std::pair<const char16_t*, int> kMargins[] = {
        {u"ger", 7},  {u"eng", 14}, {u"jpn", 9}, {u"fre", 18},
        {u"kor", 20}, {u"chs", 23}, {u"cht", 23}};
    // The comparison below looks at the characters because its left side is a std::u16string. Were
    // both sides plain pointers, it would compare addresses.
    for (const auto& [lang, margin] : kMargins)
        if (language == lang) return margin;
    // The same number that menu_title_margin starts with in SKIN_ELEMENT_INFO, so an unlisted
    // language and a record that was never loaded give the same width. Change the two together.
    return 10;
}

// Turns the field of one row into the text after the "=" of its dump line. It reads the record and
// not the file, so it shows what the loader made of a value: a font given as "default" appears
// under the real font's name, and a size of 0 as the default size.
std::u16string slotText(const SkinSlot& s, const SkinTargets& t) {
    using talmo::text::format;
    // An address inside the caller's record, not a copy. The casts below are right only while the
    // row's kind matches the field's real type.
    void* p = s.field(t);
    // The cases mirror those of LoadSkinInfo, kind for kind, and each one returns, so none runs on
    // into the next.
    switch (s.kind) {
        case Kind::Rect: {
            // Bound by reference to the record's own rectangle, which is only read here.
            const RECT& r = *static_cast<RECT*>(p);
            // The numbers are the edges and not a width and height: a rectangle with left 10, top
            // 20, right 110 and bottom 45 becomes "10,20,110,45", although it is 100 wide and 25
            // high. Negative edges keep their sign.
            return format(u"%d,%d,%d,%d", r.left, r.top, r.right, r.bottom);
        }
        case Kind::Point: {
            // A POINT has only x and y, so reading it through the Rect case above would run past
            // its end.
            const POINT& pt = *static_cast<POINT*>(p);
            // A point with x 8 and y -3 becomes "8,-3".
            return format(u"%d,%d", pt.x, pt.y);
        }
        // Sizes, heights, types and switches such as bold all print as plain signed numbers; the
        // text does not show which sort it was.
        case Kind::Int:
            return format(u"%d", *static_cast<int*>(p));
        case Kind::Color:
            // Printed without a sign because COLORREF is unsigned. The initial trans_color comes
            // out as 16711935, and a file value of -1, which the loader casts to unsigned, as
            // 4294967295.
            return format(u"%u", *static_cast<COLORREF*>(p));
        case Kind::Text:
            // Returned as a copy and just as stored, without quotes or escapes. An empty text
            // gives an empty string, so its dump line ends straight after the "=".
            return *static_cast<std::u16string*>(p);
    }
    // Not reached for the five kinds, as each of them returns above. It gives the function a
    // defined result, an empty string, should a row ever carry another value.
    return {};
}

}  // namespace

// Fills the three records from one folder's skin.ini for one mode. It walks kSlots from top to
// bottom, picks the key for the mode, asks the row for the field's address and reads straight into
// it. FALSE means that no record was changed. TRUE means that the file was loaded, not that every
// key was present or that the values are in range: SkinPositionsInRange and SkinSizesInRange
// answer that separately, on the records filled here.
BOOL COptionManager::LoadSkinInfo(const std::u16string& skinFolder, BOOL miniMode) {
    // All three are needed, because the table's rows reach into each of them and do not test for
    // null themselves. The test comes before any write, so a missing record leaves the others as
    // they were.
    if (!m_skinMain || !m_skinMediaLibrary || !m_skinElements) return FALSE;
    // Fetched once ahead of the loop and used for each font key whose value is the word "default".
    const std::u16string defaultFont = GetDefaultFontName();
    // Takes the place of each font size of zero or less. SkinSizesInRange later sees this number
    // and not the file's, so it has to be within kMaxSkinFontSize, which is 128, for such a skin
    // to pass.
    const int defaultSize = GetDefaultFontSize();
    CIniFile ini;
    // The backslash is added here, so the folder is given without one at its end: "Skins\Blue"
    // becomes "Skins\Blue\skin.ini". Loading comes before the first write to the records, so if it
    // fails the values of the skin loaded earlier stay complete.
    if (!ini.Load(talmo::text::format(u"%s\\skin.ini", skinFolder.c_str()))) return FALSE;

    // Copies of the member pointers, tested for null above. The rows write through them into the
    // option manager's records directly, so there is no separate step that takes the new values
    // over.
    const SkinTargets t{m_skinMain, m_skinMediaLibrary, m_skinElements};
    // The version and the name are cleared first, so those of a skin loaded earlier do not show
    // through when this file has none. The other fields are not reset here. A colour that cannot
    // be read, for one, keeps what the record held, which is the header's initial value only if no
    // earlier load has changed it.
    t.main->MAIN.version = 0;
    t.main->MAIN.name.clear();
    // Turns true once the menu margin is set, so the language is looked up once per load even if
    // SCROLLBAR_ELEMENT should get more rows than its present one.
    bool marginSet = false;
    // Some fields have two rows, such as MAIN_CTRL_RECT.logo, but those rows belong to different
    // modes. Within one load no field is therefore filled twice, and no row overwrites another's
    // result. A new row should keep to that, or its place in the table would decide which value
    // wins.
    for (const SkinSlot& s : kSlots) {
        // With miniMode set, the MAIN_CTRL_RECT rows yield null and the MINI_CTRL_RECT rows their
        // keys; without it, the reverse. Most other sections yield a key in both modes. The title
        // size, for example, comes from mini_title_size in mini mode and from main_title_size
        // otherwise, and lands in the same field.
        const char16_t* key = miniMode ? s.miniKey : s.normalKey;
        // A row without a key for this mode is passed over and its field stays as it was. After a
        // load in mini mode MAIN_CTRL_RECT.artist, which has no mini key, thus still holds what it
        // held before. The test also keeps a null pointer from reaching CIniFile and the string
        // views made from the key below.
        if (!key) continue;
        // The margin has no key in the file, so it is set in passing, when the walk meets the
        // first row of this section. Its row has a key in both modes, so this happens in every
        // load that gets past the checks above. Without such a row the margin would silently keep
        // its old value. The string view makes this a comparison of characters and not of
        // addresses, and SCROLLBAR_CTRL_RECT does not match.
        if (!marginSet && std::u16string_view(s.section) == u"SCROLLBAR_ELEMENT") {
            // Depends on the language at the time of loading: after a change of language the
            // margin stays the same until a skin is loaded again. For "ger" it becomes 7.
            t.el->menu_title_margin = menuTitleMargin(GetUILanguage());
            marginSet = true;
        }
        // Points into the record itself, so whatever is written through it below takes effect at
        // once. Nothing is rolled back later in the loop.
        void* p = s.field(t);
        // The kind picks both the getter and the cast, which therefore always go together. Adding
        // a row of an existing kind needs no change here.
        switch (s.kind) {
            case Kind::Rect:
                // The getter receives the record's own rectangle by reference and its result is
                // not looked at, so a rectangle that cannot be read does not end the load. Nor are
                // the numbers checked here; SkinPositionsInRange does that for the whole record.
                ini.GetRect(s.section, key, *static_cast<RECT*>(p));
                break;
            case Kind::Point:
                // Handled like a rectangle, with two numbers instead of four. The menu titles and
                // the two search positions of ML_CTRL_RECT are the points in the table.
                ini.GetPoint(s.section, key, *static_cast<POINT*>(p));
                break;
            case Kind::Int: {
                // A reference to the field and not a local copy, so that the default size assigned
                // below lands in the record.
                int& n = *static_cast<int*>(p);
                // Reads straight into the field. The result is ignored, because the next step
                // judges the number that the field holds afterwards, however it came to be there.
                ini.GetInt(s.section, key, n);
                // Zero and negative font sizes both mean the default here: with a default of 12,
                // file values of 0 and -5 each end up as 12, while 9 stays 9. Only keys named as
                // sizes are touched, so bold=0 or height=0 keeps its zero. Sizes that are too
                // large pass through; 500 is stored as it is and is then refused by
                // SkinSizesInRange.
                if (isSizeKey(key) && n <= 0) n = defaultSize;
                break;
            }
            case Kind::Color: {
                // A local is needed because GetLong fills a signed LONG while the field is an
                // unsigned COLORREF. Its starting 0 never reaches the record unless the getter
                // reports success.
                LONG n = 0;
                // Only a successful read writes the field, so otherwise the colour it already had
                // remains, such as the initial 16711935 of trans_color. The cast keeps the bits of
                // a negative number instead of refusing it.
                if (ini.GetLong(s.section, key, n))
                    *static_cast<COLORREF*>(p) = static_cast<COLORREF>(n);
                break;
            }
            case Kind::Text: {
                // Again the record's own string, so both the getter and the replacement below
                // change it in place.
                std::u16string& text = *static_cast<std::u16string*>(p);
                // The text has to be read before the test for "default", which looks at the
                // finished value and not at the file.
                ini.GetString(s.section, key, text);
                // Both conditions are needed: the key must name a font and the text must be
                // exactly "default". Another spelling, such as "Default", is kept and used as a
                // font name. After the replacement the record no longer shows that the skin asked
                // for the default, so a later change of the default font is not picked up until
                // the next load.
                if (isFontKey(key) && text == u"default") text = defaultFont;
                break;
            }
        }
    }
    // Reached whenever the file could be loaded, even if it held none of the keys. In that case
    // the version and the name were still cleared and the menu margin set.
    return TRUE;
}

// Writes the records out in the order of kSlots, which makes two dumps easy to compare line by
// line. It needs no file and no loaded skin: freshly made records give their initial values. The
// parameters are not const because the rows' functions hand out writable addresses, but nothing is
// changed here.
std::u16string DumpSkinInfo(SKIN_MAIN_INFO& main, SKIN_ML_INFO& ml, SKIN_ELEMENT_INFO& el) {
    // Addresses of the caller's records, used only during this call. References cannot be null, so
    // no test like the one in LoadSkinInfo is needed.
    const SkinTargets t{&main, &ml, &el};
    std::u16string out;
    for (const SkinSlot& s : kSlots) {
        // Rows without a name are the mini player's keys for fields that a MAIN_CTRL_RECT row
        // already names. Skipping them prints each shared field once, with the value of whichever
        // mode was loaded last. The mini preset has a field of its own and therefore a name, and
        // it is printed in either mode.
        if (!s.dumpName) continue;
        // Together the four appends make one line, for example "main.MAIN_BODY.type=1" for a fresh
        // record.
        out += s.dumpName;
        out += u'=';
        out += slotText(s, t);
        // Ends every line, the last one included, so dumps can be joined or split at the line
        // breaks.
        out += u'\n';
    }
    // Added by hand after the loop because no row leads to this field. For the language "eng" the
    // line reads "el.menu_title_margin=14".
    out += talmo::text::format(u"el.menu_title_margin=%d\n", el.menu_title_margin);
    return out;
}

// Goes through the whole table whatever the mode, so a rectangle left over from an earlier load
// counts too, as does the mini preset after a normal load. The first number out of range ends the
// search with false, without telling which field it was. It only reads, so the decision on what to
// do with such a skin is the caller's.
bool SkinPositionsInRange(SKIN_MAIN_INFO& main, SKIN_ML_INFO& ml, SKIN_ELEMENT_INFO& el) {
    const SkinTargets t{&main, &ml, &el};
    // Compares with both ends instead of taking the absolute value, which would overflow for the
    // smallest LONG. The ends themselves are allowed: 32768 and -32768 pass, while 32769 and
    // -32769 do not.
    auto near = [](LONG v) { return v >= -kMaxSkinCoordinate && v <= kMaxSkinCoordinate; };
    // Fields that the normal and mini rows share are tested twice here, which costs a little time
    // but cannot change the answer.
    for (const SkinSlot& s : kSlots) {
        // Only rectangles and points hold positions. Numbers are left to SkinSizesInRange, and
        // colours and texts have no range to keep to.
        if (s.kind == Kind::Rect) {
            const RECT& r = *static_cast<const RECT*>(s.field(t));
            // Each edge is tested on its own, and nothing is said about their order: a rectangle
            // whose right edge lies left of its left edge passes, and so does an empty one of four
            // zeros. With all edges in range a width is at most 65536 either way, far from the
            // limit of a 32-bit number.
            if (!near(r.left) || !near(r.top) || !near(r.right) || !near(r.bottom)) return false;
        } else if (s.kind == Kind::Point) {
            // Both numbers must be in range: a point at 40000,10 fails because of its x alone.
            const POINT& p = *static_cast<const POINT*>(s.field(t));
            if (!near(p.x) || !near(p.y)) return false;
        }
    }
    // No row failed. Freshly made records get here too, since their rectangles and points are all
    // zero.
    return true;
}

// Meant for records that LoadSkinInfo has filled, where font sizes of zero or less have already
// become the default size. As in SkinPositionsInRange, the whole table is walked for either mode
// and the first bad value ends the search.
bool SkinSizesInRange(SKIN_MAIN_INFO& main, SKIN_ML_INFO& ml, SKIN_ELEMENT_INFO& el) {
    const SkinTargets t{&main, &ml, &el};
    for (const SkinSlot& s : kSlots) {
        // Must come before the names are looked at: the "size" rectangles of MAIN_CTRL_RECT and
        // ML_CTRL_RECT would otherwise be read as an int and judged as fonts.
        if (s.kind != Kind::Int) continue;
        // The number as it stands in the record, so a default size put in by the loader is judged
        // in the same way as one from the file.
        const int n = *static_cast<const int*>(s.field(t));
        // Both modes' keys name the same kind of field: either one tells what it holds.
        const std::u16string_view key = s.normalKey ? s.normalKey : s.miniKey;
        // Only the upper end is tested: 128 passes and 129 fails, while zero or a negative number
        // in a record that was not loaded passes as well.
        if (isSizeKey(key) && n > kMaxSkinFontSize) return false;
        // Row heights are limited at both ends, because LoadSkinInfo stores them without any
        // correction. 0 and 256 pass, -1 and 257 fail. The name is compared whole, so just the
        // list's and the tree's "height" rows are meant, whose initial values of 16 and 20 lie
        // well inside.
        if (key == u"height" && (n < 0 || n > kMaxSkinRowHeight)) return false;
    }
    // Other whole numbers, such as version, type, bold, align and shadow, were passed over without
    // a test, so true says nothing about them.
    return true;
}
