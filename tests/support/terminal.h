// A caller's terminal as a test drives it: a screen read through libvterm, keys sent to the
// program, and waits for what the program sends. The pty session (pty/session.h) and the tests'
// own telnet client (telnet_caller.h) are each one, so the form's script runs on either.
// Positions are 1-based and given column first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "support/vterm_screen.h"

namespace support {

using Millis = std::chrono::milliseconds;

// Long enough for a loaded machine, short enough that a hung program fails the test quickly.
constexpr Millis DefaultWait{3000};

// The form's bound on a stop: all it still has to write gets this long in all, from the stop's
// start. A test that sees the bound hold for real allows the margin on top for a loaded machine
// (a wait twice over, 4 s, fails).
constexpr Millis StopBound{2000};
constexpr Millis Margin{1500};

class Terminal {
  public:
    virtual ~Terminal() = default;

    // Keys: the bytes go to the program as this terminal sends them. False when not all of them
    // could go (the line is gone, or it took nothing for a long wait).
    virtual bool Send(std::string_view keys) = 0;
    // Takes in what the program sends until `done` holds; false when it does not within `wait`.
    bool WaitUntil(const std::function<bool()>& done, Millis wait = DefaultWait) {
        return Await(done, wait);
    }
    bool WaitText(int col, int row, std::string_view text, Millis wait = DefaultWait);
    bool WaitCursor(int col, int row, Millis wait = DefaultWait);
    // Takes in everything the program sends until its side of the line is gone; false when that
    // does not come within `wait`.
    virtual bool ReadToEnd(Millis wait) = 0;

    // The screen as the emulator shows it now (see support::Emulator).
    virtual const Emulator& Screen() const = 0;
    int Cols() const { return Screen().Cols(); }
    int Rows() const { return Screen().Rows(); }
    Cell At(int col, int row) const { return Screen().At(col, row); }
    std::string Row(int row) const { return Screen().Row(row); }
    std::string Text(int col, int row, int length) const { return Screen().Text(col, row, length); }
    bool HasText(int col, int row, std::string_view text) const {
        return Screen().HasText(col, row, text);
    }
    std::pair<int, int> Find(std::string_view text) const { return Screen().Find(text); }
    std::pair<int, int> Cursor() const { return Screen().Cursor(); }
    bool CursorVisible() const { return Screen().CursorVisible(); }
    bool PenIsDefault() const { return Screen().PenIsDefault(); }
    int Bells() const { return Screen().Bells(); }
    // Bytes the program has sent so far, as this terminal counts them.
    virtual size_t BytesReceived() const = 0;
    // Every row, numbered, for failure messages.
    std::string Dump() const;

  protected:
    virtual bool Await(const std::function<bool()>& done, Millis wait) = 0;
};

}  // namespace support
