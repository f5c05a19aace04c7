// A terminal, a standard output and a clock that exist only in the test, put into the
// operating-system seam (os/os_test_helper.h) in place of the real ones, so that the program's
// timings run on fake time: seconds of the program's time in microseconds of real time. The fake
// answers for its own descriptors (the terminal, TerminalFd; standard output once it is made
// stuck or put on the terminal; standard error once it is made stuck) and passes every other call
// to the system.
//
// Time moves only when the fake moves it: by Advance; in a poll that finds nothing ready, up to
// its timeout or the next thing that wakes it (typed input, the terminal reading again, a signal,
// the tick); in a call that blocks, up to what it waits for or the next tick or signal, which cut
// it short with EINTR. Where the test would hang instead, it aborts with a message: a call that
// waits while nothing can ever come, a run still waiting an hour on, a program that spins (a
// million calls while no time passes).
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

// Far above any descriptor a test opens, so it never stands for a real one.
constexpr int TerminalFd = 900;
// The clock's reading when the fake is put in (1000 s).
constexpr int64_t StartNs = 1000 * int64_t{1000000000};

constexpr int64_t Ms = 1000000;  // nanoseconds

// One write() the terminal took.
struct Write {
    int64_t AtNs;
    std::string Bytes;
};

// One tcsetattr the terminal took.
struct Setting {
    int64_t AtNs;
    int When;  // TCSANOW, TCSADRAIN or TCSAFLUSH
    termios Value;
};

struct Terminal {
    termios Found;  // its settings when the fake was put in (cooked): what must be given back
    termios Now;
    std::vector<Setting> Settings;
    int Flags;            // TerminalFd's status flags (O_NONBLOCK)
    unsigned short Cols;  // what TIOCGWINSZ answers
    unsigned short Rows;
    std::string Shown;          // the bytes it has read, in order
    std::vector<Write> Writes;  // the writes it took while it read
    // While Held, the terminal reads nothing (a stalled line, flow control): writes fill Queue,
    // up to Capacity bytes, then take nothing; tcflush(TCOFLUSH) empties it.
    bool Held;
    size_t Capacity;
    std::string Queue;
};

// Puts the fake into the seam, afresh: the clock at StartNs, the terminal cooked at 80x25 and
// reading, standard output real. os::ResetCalls() puts every real call back.
void Install();

Terminal& Tty();
int64_t Now();
// The fake time of each poll the program made, in order: how often it woke to wait again.
const std::vector<int64_t>& Polls();
// Moves the clock on; what falls due on the way happens (a signal raised, the terminal reading).
void Advance(int64_t ns);
// Bytes typed on the terminal, there to be read from fake time atNs on.
void Type(std::string_view bytes, int64_t atNs);
// `signo` raised, really, at fake time atNs; a call waiting then is cut short with EINTR.
void SignalAt(int signo, int64_t atNs);
// The terminal stops reading, `queued` bytes of earlier output already in its queue.
void Hold(size_t capacity, size_t queued);
// The held terminal reads again at fake time atNs: it takes its queue and all that follows.
void ReleaseAt(int64_t atNs);
// Standard output becomes a pipe nobody reads (blocking, as a shell's): every write to it waits.
void StickStandardOutput();
// Standard error becomes a pipe nobody reads, as standard output does above.
void StickStandardError();
// Standard output becomes the terminal itself, on a descriptor of its own (blocking).
void StandardOutputOnTheTerminal();

// Whether settings a and b are the same in every field a terminal keeps.
bool SameSettings(const termios& a, const termios& b);

}  // namespace fake
