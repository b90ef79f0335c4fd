#!/usr/bin/python3
"""Writes a skin.ini holding every section and key of the skin description, with random values,
and the slot dumps a loader must give for it in normal and in mini mode.

Usage: skin_golden.py <folder> <seed>
Writes <folder>/skin.ini (CP949), <folder>/normal.txt and <folder>/mini.txt (UTF-8, one
"record.SECTION.key=value" line per slot, sorted).
"""
import random
import sys

R, P, I, C, T = "R", "P", "I", "C", "T"


def keys(names, kind):
    return [(k, k, kind) for k in names.split()]


# (section, record, read in: both / normal / mini, [(normal key, mini key, kind)])
SECTIONS = [
    ("MAIN", "main", "both", [("version", "version", I), ("name", "name", T)]),
    ("MAIN_BODY", "main", "both",
     [("type", "type", I)] + keys("rect_default rect_main rect_mainex rect_mini", R)
     + [("trans_color", "trans_color", C)]),
    ("MAIN_SKIN_RECT", "main", "both",
     keys("body bodyex miniL miniT miniR plB plLU plLT plLB plRU plRT plRB eq image", R)
     + [kv for i in range(1, 11) for kv in (("visualL%d" % i, "visualLM%d" % i, R),
                                             ("visualR%d" % i, "visualRM%d" % i, R))]),
    ("MAIN_CTRL_RECT", "main", "normal",
     keys("logo eqwnd imagewnd pl eq ml viz mini hide close size play prev next add save clear "
          "musicid volume mute remain time position repeat random visual_left visual_right title "
          "artist type", R)),
    ("MINI_CTRL_RECT", "main", "mini",
     keys("logo mini hide close size volume mute ml time remain preset play prev next "
          "visual_left visual_right title", R)),
    ("EQ_CTRL_RECT", "main", "both",
     keys("close save delete reset preset", R) + [("eq%d" % i, "eq%d" % i, R) for i in range(1, 11)]),
    ("ML_BODY", "ml", "both",
     [("type", "type", I)] + keys("rect_default rect_ml", R) + [("trans_color", "trans_color", C)]),
    ("ML_SKIN_RECT", "ml", "both",
     keys("mlUL mlUT mlUR mlBL mlBT mlBR mlLU mlLT mlLB mlRU mlRT mlRB mlULB mlBLB mlBRB mlHTL "
          "mlHTT mlHTR mlSTL mlSTT mlSTR mlETL mlETT mlETR msTTL msTTT msTTR msPNL msPNT msPNR "
          "msPFL msPFT msPFR mlMFL mlMFT mlMFR mlMDL mlMDT mlMDR progress localtreebar "
          "devicetreebar cdtreebar", R)),
    ("ML_CTRL_RECT", "ml", "both",
     keys("menu_file menu_play menu_view menu_option menu_help", P)
     + keys("close size search searchrange", R) + keys("searchpoint editpoint", P)
     + keys("upper_border bottom_left_border bottom_right_border information play add "
            "new_playlist clear transfer encoding musicid", R)),
    ("MAIN_ELEMENT", "el", "both",
     [("main_title_font", "mini_title_font", T), ("main_title_size", "mini_title_size", I),
      ("main_title_text_color", "mini_title_text_color", C), ("artist_font", "artist_font", T),
      ("artist_size", "artist_size", I), ("artist_text_color", "artist_text_color", C),
      ("type_font", "type_font", T), ("type_size", "type_size", I),
      ("type_text_color", "type_text_color", C)]),
    ("EQ_ELEMENT", "el", "both",
     [("main_font", "mini_font", T), ("main_size", "mini_size", I),
      ("main_text_color", "mini_text_color", C)]),
    ("LIST_ELEMENT", "el", "both",
     [("font", "font", T), ("size", "size", I), ("height", "height", I)]
     + keys("bk_color bk_color2 bk_sel_color text_color text_sel_color text_play_color "
            "text_dis_color bound_progress_color text_progress_color", C)),
    ("TREE_ELEMENT", "el", "both",
     [("font", "font", T), ("size", "size", I), ("height", "height", I)]
     + keys("bk_color tree_local_color tree_device_color tree_cd_color text_color "
            "text_dis_color", C)),
    ("TRANSFER_ELEMENT", "el", "both", [("font", "font", T), ("size", "size", I)] + keys("text_color", C)),
    ("SEARCH_ELEMENT", "el", "both",
     [("font", "font", T), ("size", "size", I)] + keys("text_color bk_color", C)),
    ("MENU_ELEMENT", "el", "both",
     [("font", "font", T), ("size", "size", I), ("bold", "bold", I)]
     + keys("text_color sel_text_color down_text_color", C)),
    ("SCROLLBAR_ELEMENT", "el", "both", keys("trans_color", C)),
    ("SCROLLBAR_CTRL_RECT", "el", "both",
     keys("left right left_shadow right_shadow tick_horz tile_horz top bottom top_shadow "
          "bottom_shadow tick_vert tile_vert corner_bottom header_left header_right header_tile "
          "header_focus_left header_focus_tile header_focus_right header_up_arrow "
          "header_down_arrow header_drop_arrow header_drop_focus_arrow spliter_v_upper "
          "spliter_v_tile spliter_v_center spliter_v_bottom", R)),
    ("INFORMATION_ELEMENT", "el", "both",
     [("font", "font", T), ("size", "size", I), ("shadow", "shadow", I)]
     + keys("text_color shadow_color", C)),
    ("BUTTON_CTRL_RECT", "el", "both",
     keys("up_left up_tile up_right down_left down_tile down_right disable_left disable_tile "
          "disable_right", R)),
    ("HEADER_ELEMENT", "el", "both",
     [("font", "font", T), ("size", "size", I)] + keys("color library_color", C)),
    ("BUTTON_ELEMENT", "el", "both",
     [("font", "font", T), ("size", "size", I), ("bold", "bold", I), ("align", "align", I)]
     + keys("color disable_color", C)),
]

INITIAL = {
    ("MAIN_BODY", "type"): "1", ("ML_BODY", "type"): "1",
    ("MAIN_BODY", "trans_color"): "16711935", ("ML_BODY", "trans_color"): "16711935",
    ("SCROLLBAR_ELEMENT", "trans_color"): "16711935",
    ("LIST_ELEMENT", "height"): "16", ("TREE_ELEMENT", "height"): "20",
    ("BUTTON_ELEMENT", "align"): "2",
}
ZERO = {R: "0,0,0,0", P: "0,0", I: "0", C: "0", T: ""}
HANGUL = "가나다라마바사아자차카타파하음악노래글꼴굴림돋움바탕"


def random_value(rng, kind):
    n = lambda: rng.randint(-2000, 2000)
    if kind == R:
        v = [n() for _ in range(4)]
        return "RECT(%d,%d,%d,%d)" % tuple(v), "%d,%d,%d,%d" % tuple(v)
    if kind == P:
        v = [n(), n()]
        return "POINT(%d,%d)" % tuple(v), "%d,%d" % tuple(v)
    if kind == I:
        v = rng.randint(1, 99)  # sizes above 0 stay as written
        return str(v), str(v)
    if kind == C:
        v = rng.randint(0, 0xFFFFFF)
        return str(v), str(v)
    text = "".join(rng.choice(HANGUL) for _ in range(rng.randint(1, 6))) + " " + str(rng.randint(0, 9))
    return text, text


def main():
    folder, seed = sys.argv[1], int(sys.argv[2])
    rng = random.Random(seed)
    lines = ["; generated skin"]
    dumps = {"normal": {}, "mini": {}}
    # Every slot starts at its initial value; slots are named after the normal-mode key, and the
    # mini player's own preset after its section.
    for section, record, mode, entries in SECTIONS:
        for normal, mini, kind in entries:
            if section == "MINI_CTRL_RECT":
                if normal != "preset":
                    continue
            slot = "%s.%s.%s" % (record, section, normal)
            for m in dumps:
                dumps[m][slot] = INITIAL.get((section, normal), ZERO[kind])
    for m in dumps:
        dumps[m]["el.menu_title_margin"] = "10"
    for section, record, mode, entries in SECTIONS:
        lines.append("")
        lines.append("[%s]" % section)
        for normal, mini, kind in entries:
            names = [normal] if normal == mini else [normal, mini]
            for name in names:
                written, shown = random_value(rng, kind)
                lines.append("%s = %s" % (name, written))
                if section == "MINI_CTRL_RECT":
                    slot = "main.MINI_CTRL_RECT.preset" if name == "preset" else \
                        "main.MAIN_CTRL_RECT.%s" % name
                else:
                    slot = "%s.%s.%s" % (record, section, normal)
                if mode in ("both", "normal") and name == normal:
                    dumps["normal"][slot] = shown
                if mode in ("both", "mini") and name == mini:
                    dumps["mini"][slot] = shown
    with open(folder + "/skin.ini", "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("cp949"))
    for m, slots in dumps.items():
        with open("%s/%s.txt" % (folder, m), "w", encoding="utf-8") as f:
            f.write("".join(sorted("%s=%s\n" % kv for kv in slots.items())))


if __name__ == "__main__":
    main()
