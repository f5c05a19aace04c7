// The place of every check that can stop the run. Each check has its own, so a report reads the
// same in every build; 0000:0000 means none and is never used.
#pragma once

#include "run/stop.h"

namespace form {

constexpr run::Place PlaceAdvertOpen{0, 0x0010};
constexpr run::Place PlaceAdvertAtEnd{0, 0x0011};
constexpr run::Place PlaceAdvertRead{0, 0x0012};
constexpr run::Place PlaceAdvertShow{0, 0x0013};
constexpr run::Place PlaceAdvertClose{0, 0x0014};
constexpr run::Place PlacePausePrompt{0, 0x0020};
constexpr run::Place PlacePauseRead{0, 0x0021};
constexpr run::Place PlaceQuestionPrompt{0, 0x0030};
constexpr run::Place PlaceQuestionAnswer{0, 0x0031};
constexpr run::Place PlaceApplicationOpen{0, 0x0040};
constexpr run::Place PlaceApplicationLine{0, 0x0041};
constexpr run::Place PlaceApplicationClose{0, 0x0042};
constexpr run::Place PlaceCreditFirst{0, 0x0050};
constexpr run::Place PlaceCreditSecond{0, 0x0051};

}  // namespace form
