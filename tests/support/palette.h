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

// The PC colour of a 16-colour terminal index (8-15 the bright ones), or -1 past 15.
constexpr int PcOfIndex(int index) {
    if (index < 0 || index >= 16) return -1;
    return index < 8 ? PcOfAnsi[index] : 8 + PcOfAnsi[index - 8];
}

// The PC colour of a 24-bit value, or -1 when it is none of the sixteen.
constexpr int PcOfRgb(uint32_t rgb) {
    for (int pc = 0; pc < 16; ++pc)
        if (PcRgb[pc] == rgb) return pc;
    return -1;
}

}  // namespace support
