// The ReadLineEditor: fills the keyboard stream's buffer with one typed line, echoing through
// DrawChar in the TextAttribute in force.
// May not return: the keys come from the console's key wait, which may end the run (console.h).
#pragma once

#include <cstdint>

#include "files/text_stream.h"

namespace console {

constexpr int MaxTyped = 126;  // bytes of a line; positions 126 and 127 hold line ends only

// Waits for and returns the next key; the Ctrl-Break check has run for it.
using KeySource = uint8_t (*)();

// Reads one line into s.Buffer (up to 126 bytes, then 13 10, or a single 26 while ctrlZMarksEnd
// is on); sets s.Position to 0 and s.End to the count. The recall limit starts at s.Position.
void ReadLineEditor(files::TextStream& s, KeySource takeKey, bool ctrlZMarksEnd);

}  // namespace console
