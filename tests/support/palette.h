// The PC's sixteen text colours as the tests know them: their 24-bit values, and the order in
// which ANSI numbers them (red and blue swap places), so an emulator's colour maps back to a PC
// colour number.
#pragma once

#include <cstdint>

namespace support {

// The 24-bit value of each PC colour 0-15.
inline constexpr uint32_t PcRgb[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

// ANSI colour number 0-7 to PC colour number: red and blue swap, so the map is its own inverse
// and serves the other way too.
inline constexpr int PcOfAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The entry of xterm's 256 colours nearest each PC colour, from its cube and grey ramp (16-255),
// which no theme changes: black is 16, the greys 248 and 240.
inline constexpr int XtermOfPc[16] = {16,  19,  34,  37,  124, 127, 130, 248,
                                      240, 63,  83,  87,  203, 207, 227, 231};

// The PC colour of a terminal's colour index: 0-15 the sixteen (8-15 the bright ones), 16-255
// the entries of XtermOfPc; -1 for any other.
constexpr int PcOfIndex(int index) {
    if (index < 0 || index >= 256) return -1;
    if (index < 8) return PcOfAnsi[index];
    if (index < 16) return 8 + PcOfAnsi[index - 8];
    for (int pc = 0; pc < 16; ++pc)
        if (XtermOfPc[pc] == index) return pc;
    return -1;
}

// The PC colour of a 24-bit value, or -1 when it is none of the sixteen.
constexpr int PcOfRgb(uint32_t rgb) {
    for (int pc = 0; pc < 16; ++pc)
        if (PcRgb[pc] == rgb) return pc;
    return -1;
}

}  // namespace support
