// The call's record for the sysop: one line to syslog when the form starts and one when it ends
// (ident quivet, facility user), sent to /dev/log, or to the datagram socket the environment's
// QUIVET_SYSLOG_SOCKET names. Without a syslog daemon nothing happens: a line that cannot go at
// once is dropped, never waited for. Nothing the caller typed goes in but the handle, as the
// application file's name. A line holds only printable UTF-8: every other byte of the texts it is
// given goes in as \xHH, and a line cut to its bound is never cut inside an escape or a character.
#pragma once

#include <cstdint>

namespace door {

// Connects to the log (quietly failing) and notes the call's start on the monotonic clock.
void OpenCallLog();

// "start: from ADDRESS, node N, terminal TYPE COLSxROWS"; each part left out when unknown (peer
// null, node below 0, term null).
void LogCallStart(const char* peer, int node, const char* term, int cols, int rows);

// The application file as the call left it.
struct Application {
    const char* Name;  // as the file system has it; null: the call never came to it
    bool Made;         // made or emptied; else its name was refused
    long Size;         // below 0: not known
};

// "end: status N, REPORT, CAUSE, application "NAME" (SIZE bytes), SECONDS s"; report and cause
// left out when null; "application "NAME" not made" for a refused name, "no application file"
// when the call never came to it.
void LogCallEnd(int status, const char* report, const char* cause, const Application& file);

}  // namespace door
