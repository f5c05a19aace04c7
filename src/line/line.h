// The caller's line: what carries the screen's bytes to the caller and the caller's bytes back.
// Each kind is one table of plain functions, in a file of its own:
// - TerminalLine (terminal_line.cpp): a terminal device, /dev/tty or a pty. Its settings are
//   saved before anything changes and given back exactly; it is raw while the form runs and
//   handed back for a suspension; what it has not taken yet can be dropped.
// - TelnetLine (telnet_line.cpp): a connected socket the form owns (inetd, systemd's socket
//   activation, standard input a socket), the server's side of a telnet conversation (telnet.h),
//   which tells the caller's size and terminal type. Its end shuts the sending side down, reads
//   the caller to its end and closes the socket.
// - BoardLine (board_line.cpp): the socket a board lends through its drop file, a conversation
//   as on a TelnetLine. The call is the board's: its end, and a crash's restore, hand the socket
//   back with its status flags as lent, neither shut down nor read from.
// The screen (console/terminal.h) and the console never ask which kind they have. Below the
// table is what every kind shares: the descriptors, and writes that never block.
// May not return: a write that has to wait may end the run (OutputWait, run::ActOnStopRequest).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace line {

// What the line tells the console of the caller once it listens.
struct LineEvents {
    void (*Data)(const uint8_t* bytes, int count);  // the caller's bytes, its keys
    void (*Resized)();                              // the caller's screen has another size
    void (*Retyped)(const char* type);              // the caller named its terminal again
};

// The console's wait for input or a signal, at most timeoutMs; false when nothing came.
using LineWait = bool (*)(int timeoutMs);

enum class LineSettings : uint8_t {
    Raw,          // no echo, no line editing, no signals from keys, 8-bit bytes one at a time
    RawWithFlow,  // raw, with the terminal's own flow control as it was found
    AsFound,
};

struct Line {
    // Takes the line on inFd/outFd; what is given back later is recorded first. 0 or errno.
    int (*Claim)(int inFd, int outFd);
    // Waits, through wait, at most run::CallerWaitMs for what the caller tells of its terminal;
    // its bytes that come meanwhile are kept for Listen. Returns the terminal type it named, ""
    // for none; null where the line tells none (a tty: TERM names it).
    const char* (*AwaitCaller)(LineWait wait);
    // From now on the caller's data goes to events, beginning with what was kept.
    void (*Listen)(const LineEvents& events);
    // Reads at most room (<= LineReadChunk) bytes and hands the caller's data among them to the
    // events. Returns as read() does.
    ssize_t (*Read)(int room);
    // The bytes that carry update[0, length) on the line, in *wire (framed in the line's own
    // buffer, or the update itself); returns their length.
    int (*Carry)(const char* update, int length, const char** wire);
    // The caller's screen in cells; false when the line tells none.
    bool (*Size)(int* cols, int* rows);
    // The line's terminal settings; `when` as tcsetattr's, a drain in a stop ending at the stop's
    // deadline. 0 or errno; a socket has none and returns 0.
    int (*Settle)(LineSettings settings, int when);
    // Drops what the line has not sent yet; false where nothing can be dropped (a socket's queue
    // stays). A line that can drop carries bytes as they are. Async-signal-safe.
    bool (*DropOutput)();
    // Drops what the caller typed ahead, so that it reaches no one else.
    void (*DropInput)();
    // Whether fd leads to the caller's terminal too (the application file may be written there).
    bool (*Reaches)(int fd);
    // The orderly end of the call, after the last byte was sent.
    void (*End)();
    // From a crash's signal handler, after the restore bytes: the rest of what the line gives
    // back, with async-signal-safe calls only.
    void (*EmergencyRestore)();
    // Telnet commands among the keys are a client's on a pty with no server in front: the key
    // decoder drops them. On a telnet line they are taken out already, and 0xFF is a key.
    bool DropsTelnetCommands;
    // Handed back while the program is suspended (SIGTSTP) and taken again once it goes on.
    bool Suspends;
};

extern const Line TerminalLine;
extern const Line TelnetLine;
extern const Line BoardLine;

constexpr int LineReadChunk = 256;  // bytes read from a line at a time
// The most one update and the bytes that end the screen come to before a line carries them: a
// repaint of all 80x25 cells at 64 bytes each at their dearest, and 176 bytes for what starts
// and ends it. The terminal, which builds the updates, checks that they fit.
constexpr int MaxCarryBytes = 80 * 25 * 64 + 176;

// Takes the line of the given kind (Line::Claim): the kind in use from now on.
int ClaimLine(const Line& kind, int inFd, int outFd);
const Line& CurrentLine();  // once a line was claimed

// For the kinds: the descriptors as claimed, with the output's status flags as found; their end.
void TakeDescriptors(int inFd, int outFd);
void DropDescriptors();
int LineOutFd();
// The descriptor keys are read from, -1 before a line was ever taken and after its end.
int TerminalInFd();
// Writes return at once with what the line takes (O_NONBLOCK); the flags as found again.
void MakeNonBlocking();
void GiveBackFlags();  // async-signal-safe

// Called with the output descriptor while the line takes no more output; returns once it may
// take more, or something else (a key, a signal) wants a look.
using OutputWait = void (*)(int outFd);
void SetOutputWait(OutputWait wait);

// Sends bytes[0, count), which stay in place until sent: what a stop request cut short is
// finished by the stop's own FinishSending. On an error other than EINTR the rest is given up.
// Returns whether all of it went.
bool SendOnLine(const char* bytes, int count);
bool FinishSending();
// Writes what the line takes at once, without waiting; true when it took all. Async-signal-safe.
bool WriteNow(const char* bytes, int count);

// The orderly end of the call (Line::End), once a line was claimed.
void EndCall();

}  // namespace line
