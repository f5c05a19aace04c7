// The call: who called and how (the caller's address, the drop file a board handed over), its
// limits, the application file as the form comes to it, and its two lines in the sysop's log. The
// entry chooses the line; the call takes what it needs of it as it begins and keeps it to the end.
// May not return: ReadOptions and TakeDropFile refuse what they cannot take, through Refuse, which
// ends the run (run/stop.h).
#pragma once

#include "door/drop_file.h"
#include "files/text_stream.h"

namespace door {

// The door's own options: "-i MINUTES" (or "-iMINUTES"), the idle limit, 0 for none; "-D PATH",
// a board's drop file; "-H SECONDS", the last screen held until a key or that long, 0 for no
// hold; "-h HOST", the caller's host as a telnet server hands it to a login program (netkit's
// in.telnetd -L passes "-h host -p", inetutils telnetd -E expands %h), for the log only. Every
// other argument is left alone.
struct Options {
    int IdleMinutes;           // run::IdleLimitMinutes when not given
    int HoldSeconds;           // 0 when not given
    const char* DropFilePath;  // null when not given; "" when given without a value
};
// A bad -i or -H is refused here, before anything is sent.
Options ReadOptions(int argc, char** argv);

// A stream socket with a peer: a caller's connection, handed over by inetd, systemd or a board.
bool IsCallersSocket(int fd);

// Reads the drop file at path and keeps it for the call. One that does not read, or that this
// door cannot serve (a serial line, ASCII emulation, comm type 2 whose line 2 names no connected
// stream socket) is refused.
const DropFile& TakeDropFile(const char* path);
// The drop file the call came with; all zero when none.
const DropFile& CallDropFile();

// The caller's line is chosen: who called is taken now and kept, before the first screen, so a
// caller gone at once is still named. socketFd is the caller's socket, its peer the caller (a
// socket pair's caller as socat names it); -1, a terminal, whose caller its server names: the -h
// HOST a telnet server passes, then SOCAT_PEERADDR and SOCAT_PEERPORT, SSH_CLIENT, REMOTE_HOST.
void BeginCall(int socketFd);
// The console is open on the line: the limits start (the idle limit, and the minutes the drop
// file leaves), and the start goes to the log.
void StartCall(int idleMinutes);

// The application file, as the form comes to it: named once the disk stream is bound to the
// handle (made or refused from then on), made once its open has passed its check.
void NoteApplicationFile(const files::TextStream& file);
void NoteApplicationMade();

// Stop step (run::Actions::Hold): the last screen held for the -H seconds, or until the board's
// minutes are up when that comes first (console::HoldScreen); nothing without -H.
void HoldLastScreen();

// Stop step: the call's end in the log, with the stop's status, report and cause (run::StopCause;
// a stop with 255 and none is the caller's or an outside stop's). A caller gone before the first
// screen still has its start logged first: on a socket, or on a terminal whose server named it.
void RecordCall();

// Ends the run with status 1 and one line on standard error, "quivet: " and the parts, cut to
// fit; the same words are the call's cause in the log.
[[noreturn]] void Refuse(const char* const* parts, int count);

}  // namespace door
