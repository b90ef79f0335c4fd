// The skin description records: where each element lies in the skin's bitmaps, where each
// control lies in its window, and the fonts and colours of the skinned controls. One member per
// section, one field per key; the mode pairs of the player (normal and mini) share a field.
#pragma once

#include <string>

#include "win/base.h"

#ifndef RGB
#define RGB(r, g, b)                                                                               \
    (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                           (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(rgb) (static_cast<BYTE>(rgb))
#define GetGValue(rgb) (static_cast<BYTE>(static_cast<WORD>(rgb) >> 8))
#define GetBValue(rgb) (static_cast<BYTE>((rgb) >> 16))
#endif

// The player, mini player and equaliser windows.
struct SKIN_MAIN_INFO {
    struct {
        int version = 0;
        std::u16string name;
    } MAIN;
    struct {
        int type = 1;
        RECT rect_default{};
        RECT rect_main{};
        RECT rect_mainex{};
        RECT rect_mini{};
        COLORREF trans_color = 16711935;
    } MAIN_BODY;
    struct {
        RECT body{};
        RECT bodyex{};
        RECT miniL{};
        RECT miniT{};
        RECT miniR{};
        RECT plB{};
        RECT plLU{};
        RECT plLT{};
        RECT plLB{};
        RECT plRU{};
        RECT plRT{};
        RECT plRB{};
        RECT eq{};
        RECT image{};
        RECT visualL[10]{};
        RECT visualR[10]{};
    } MAIN_SKIN_RECT;
    struct {
        RECT logo{};
        RECT eqwnd{};
        RECT imagewnd{};
        RECT pl{};
        RECT eq{};
        RECT ml{};
        RECT viz{};
        RECT mini{};
        RECT hide{};
        RECT close{};
        RECT size{};
        RECT play{};
        RECT prev{};
        RECT next{};
        RECT add{};
        RECT save{};
        RECT clear{};
        RECT musicid{};
        RECT volume{};
        RECT mute{};
        RECT remain{};
        RECT time{};
        RECT position{};
        RECT repeat{};
        RECT random{};
        RECT visual_left{};
        RECT visual_right{};
        RECT title{};
        RECT artist{};
        RECT type{};
    } MAIN_CTRL_RECT;
    struct {
        RECT preset{};  // the mini player's own; the other keys fill MAIN_CTRL_RECT
    } MINI_CTRL_RECT;
    struct {
        RECT close{};
        RECT save{};
        RECT delete_{};
        RECT reset{};
        RECT preset{};
        RECT eq[10]{};
    } EQ_CTRL_RECT;
};

// The library window.
struct SKIN_ML_INFO {
    struct {
        int type = 1;
        RECT rect_default{};
        RECT rect_ml{};
        COLORREF trans_color = 16711935;
    } ML_BODY;
    struct {
        RECT mlUL{};
        RECT mlUT{};
        RECT mlUR{};
        RECT mlBL{};
        RECT mlBT{};
        RECT mlBR{};
        RECT mlLU{};
        RECT mlLT{};
        RECT mlLB{};
        RECT mlRU{};
        RECT mlRT{};
        RECT mlRB{};
        RECT mlULB{};
        RECT mlBLB{};
        RECT mlBRB{};
        RECT mlHTL{};
        RECT mlHTT{};
        RECT mlHTR{};
        RECT mlSTL{};
        RECT mlSTT{};
        RECT mlSTR{};
        RECT mlETL{};
        RECT mlETT{};
        RECT mlETR{};
        RECT msTTL{};
        RECT msTTT{};
        RECT msTTR{};
        RECT msPNL{};
        RECT msPNT{};
        RECT msPNR{};
        RECT msPFL{};
        RECT msPFT{};
        RECT msPFR{};
        RECT mlMFL{};
        RECT mlMFT{};
        RECT mlMFR{};
        RECT mlMDL{};
        RECT mlMDT{};
        RECT mlMDR{};
        RECT progress{};
        RECT localtreebar{};
        RECT devicetreebar{};
        RECT cdtreebar{};
    } ML_SKIN_RECT;
    struct {
        POINT menu_file{};
        POINT menu_play{};
        POINT menu_view{};
        POINT menu_option{};
        POINT menu_help{};
        RECT close{};
        RECT size{};
        RECT search{};
        RECT searchrange{};
        POINT searchpoint{};
        POINT editpoint{};
        RECT upper_border{};
        RECT bottom_left_border{};
        RECT bottom_right_border{};
        RECT information{};
        RECT play{};
        RECT add{};
        RECT new_playlist{};
        RECT clear{};
        RECT transfer{};
        RECT encoding{};
        RECT musicid{};
    } ML_CTRL_RECT;
};

// Values shared by the skinned controls.
struct SKIN_ELEMENT_INFO {
    struct {
        std::u16string main_title_font;
        int main_title_size = 0;
        COLORREF main_title_text_color = 0;
        std::u16string artist_font;
        int artist_size = 0;
        COLORREF artist_text_color = 0;
        std::u16string type_font;
        int type_size = 0;
        COLORREF type_text_color = 0;
    } MAIN_ELEMENT;
    struct {
        std::u16string main_font;
        int main_size = 0;
        COLORREF main_text_color = 0;
    } EQ_ELEMENT;
    struct {
        std::u16string font;
        int size = 0;
        int height = 16;
        COLORREF bk_color = 0;
        COLORREF bk_color2 = 0;
        COLORREF bk_sel_color = 0;
        COLORREF text_color = 0;
        COLORREF text_sel_color = 0;
        COLORREF text_play_color = 0;
        COLORREF text_dis_color = 0;
        COLORREF bound_progress_color = 0;
        COLORREF text_progress_color = 0;
    } LIST_ELEMENT;
    struct {
        std::u16string font;
        int size = 0;
        int height = 20;
        COLORREF bk_color = 0;
        COLORREF tree_local_color = 0;
        COLORREF tree_device_color = 0;
        COLORREF tree_cd_color = 0;
        COLORREF text_color = 0;
        COLORREF text_dis_color = 0;
    } TREE_ELEMENT;
    struct {
        std::u16string font;
        int size = 0;
        COLORREF text_color = 0;
    } TRANSFER_ELEMENT;
    struct {
        std::u16string font;
        int size = 0;
        COLORREF text_color = 0;
        COLORREF bk_color = 0;
    } SEARCH_ELEMENT;
    struct {
        std::u16string font;
        int size = 0;
        int bold = 0;
        COLORREF text_color = 0;
        COLORREF sel_text_color = 0;
        COLORREF down_text_color = 0;
    } MENU_ELEMENT;
    struct {
        COLORREF trans_color = 16711935;
    } SCROLLBAR_ELEMENT;
    struct {
        RECT left{};
        RECT right{};
        RECT left_shadow{};
        RECT right_shadow{};
        RECT tick_horz{};
        RECT tile_horz{};
        RECT top{};
        RECT bottom{};
        RECT top_shadow{};
        RECT bottom_shadow{};
        RECT tick_vert{};
        RECT tile_vert{};
        RECT corner_bottom{};
        RECT header_left{};
        RECT header_right{};
        RECT header_tile{};
        RECT header_focus_left{};
        RECT header_focus_tile{};
        RECT header_focus_right{};
        RECT header_up_arrow{};
        RECT header_down_arrow{};
        RECT header_drop_arrow{};
        RECT header_drop_focus_arrow{};
        RECT spliter_v_upper{};
        RECT spliter_v_tile{};
        RECT spliter_v_center{};
        RECT spliter_v_bottom{};
    } SCROLLBAR_CTRL_RECT;
    struct {
        std::u16string font;
        int size = 0;
        int shadow = 0;
        COLORREF text_color = 0;
        COLORREF shadow_color = 0;
    } INFORMATION_ELEMENT;
    struct {
        RECT up_left{};
        RECT up_tile{};
        RECT up_right{};
        RECT down_left{};
        RECT down_tile{};
        RECT down_right{};
        RECT disable_left{};
        RECT disable_tile{};
        RECT disable_right{};
    } BUTTON_CTRL_RECT;
    struct {
        std::u16string font;
        int size = 0;
        COLORREF color = 0;
        COLORREF library_color = 0;
    } HEADER_ELEMENT;
    struct {
        std::u16string font;
        int size = 0;
        int bold = 0;
        int align = 2;
        COLORREF color = 0;
        COLORREF disable_color = 0;
    } BUTTON_ELEMENT;
    // Extra width of each menu title, by user-interface language; not read from the file.
    int menu_title_margin = 10;
};

// One "record.SECTION.key=value" line per field (rectangles "l,t,r,b", points "x,y", colours
// unsigned), for diagnostics and tests.
std::u16string DumpSkinInfo(SKIN_MAIN_INFO& main, SKIN_ML_INFO& mediaLibrary,
                            SKIN_ELEMENT_INFO& elements);

// The farthest a skin's rectangle corner or point may lie from the origin, either way: beyond it
// lies no screen or picture, only sums and differences that overflow.
inline constexpr LONG kMaxSkinCoordinate = 32768;
// Whether every rectangle and point the skin file fills lies within kMaxSkinCoordinate.
bool SkinPositionsInRange(SKIN_MAIN_INFO& main, SKIN_ML_INFO& mediaLibrary,
                          SKIN_ELEMENT_INFO& elements);

// The largest font a skin may ask for, in pixels: far above any title a player window has room
// for, far below the sizes whose glyphs a font engine refuses to render.
inline constexpr int kMaxSkinFontSize = 128;
// The tallest row a skin's list or tree may have, in pixels: several times the tallest font; past
// it the rows' running positions overflow and later rows are drawn above earlier ones.
inline constexpr int kMaxSkinRowHeight = 256;
// Whether every font size ("size", "..._size") the skin file fills is at most kMaxSkinFontSize
// (zero and less stand for the default size) and every row height ("height") lies between 0
// (the font's own height) and kMaxSkinRowHeight.
bool SkinSizesInRange(SKIN_MAIN_INFO& main, SKIN_ML_INFO& mediaLibrary,
                      SKIN_ELEMENT_INFO& elements);
