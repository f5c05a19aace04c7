// The place of every check that can stop the run. Each check has its own, so a report names the
// check that stopped the run and reads the same in every build; 0000:0000 means none and is never
// used.
#pragma once

#include <cstdint>

#include "form/form.h"
#include "run/stop.h"

namespace form {

constexpr run::Place PlaceAdvertOpen{0, 0x0010};
constexpr run::Place PlaceAdvertAtEnd{0, 0x0011};
constexpr run::Place PlaceAdvertRead{0, 0x0012};
constexpr run::Place PlaceAdvertShow{0, 0x0013};
constexpr run::Place PlaceAdvertClose{0, 0x0014};
constexpr run::Place PlacePausePrompt{0, 0x0020};
constexpr run::Place PlacePauseRead{0, 0x0021};
constexpr run::Place PlaceApplicationOpen{0, 0x0040};
constexpr run::Place PlaceApplicationLine{0, 0x0041};
constexpr run::Place PlaceApplicationClose{0, 0x0042};
constexpr run::Place PlaceCreditFirst{0, 0x0050};
constexpr run::Place PlaceCreditSecond{0, 0x0051};

// The question checks, one pair for each row (1 to QuestionCount): 01rr for the prompt, 02rr for
// the answer, where rr is the row in decimal digits. The report prints the place in hex, so it
// shows the row as it is numbered: a letter at row 16 stops at 0000:0216.
constexpr run::Place PlaceQuestionPrompt(int row) {
    return {0, static_cast<uint16_t>(0x0100 + row / 10 * 0x10 + row % 10)};
}
constexpr run::Place PlaceQuestionAnswer(int row) {
    return {0, static_cast<uint16_t>(0x0200 + row / 10 * 0x10 + row % 10)};
}

// Every place above, the question places of every row included, is its own and none is 0000:0000.
// A place added above must be added here too.
static_assert(
    [] {
        constexpr run::Place fixed[] = {
            PlaceAdvertOpen,      PlaceAdvertAtEnd,      PlaceAdvertRead,  PlaceAdvertShow,
            PlaceAdvertClose,     PlacePausePrompt,      PlacePauseRead,   PlaceApplicationOpen,
            PlaceApplicationLine, PlaceApplicationClose, PlaceCreditFirst, PlaceCreditSecond,
        };
        constexpr int fixedCount = static_cast<int>(sizeof fixed / sizeof fixed[0]);
        run::Place all[fixedCount + 2 * QuestionCount]{};
        int count = 0;
        for (const run::Place& place : fixed) all[count++] = place;
        for (int row = 1; row <= QuestionCount; ++row) {
            all[count++] = PlaceQuestionPrompt(row);
            all[count++] = PlaceQuestionAnswer(row);
        }
        for (int i = 0; i < count; ++i) {
            if (all[i].First == 0 && all[i].Second == 0) return false;
            for (int j = 0; j < i; ++j)
                if (all[i].First == all[j].First && all[i].Second == all[j].Second) return false;
        }
        return true;
    }(),
    "every check has a place of its own, and none is 0000:0000");

}  // namespace form
