// What the TelnetLine (telnet_line.cpp) and the BoardLine (board_line.cpp) share: both carry a
// telnet conversation on a caller's socket, and differ in how the call ends.
#pragma once

#include "console/line.h"

namespace console {

int ClaimTelnet(int inFd, int outFd);
const char* AwaitTelnetCaller(LineWait wait);
void ListenTelnet(const LineEvents& events);
ssize_t ReadTelnet(int room);
int CarryTelnet(const char* update, int length, const char** wire);
bool TelnetSize(int* cols, int* rows);
int SettleSocket(LineSettings settings, int when);
bool DropSocketOutput();
void DropSocketInput();
bool SocketReaches(int fd);
void EmergencyRestoreSocket();

// The end of a call on a socket the form owns: the sending side shut down, the caller read to
// its end (or to the stop's deadline), the socket closed.
void EndOwnedSocket();

// A telnet line's table, with the call's end given.
constexpr Line TelnetLineEndingWith(void (*end)()) {
    return Line{
        .Claim = ClaimTelnet,
        .AwaitCaller = AwaitTelnetCaller,
        .Listen = ListenTelnet,
        .Read = ReadTelnet,
        .Carry = CarryTelnet,
        .Size = TelnetSize,
        .Settle = SettleSocket,
        .DropOutput = DropSocketOutput,
        .DropInput = DropSocketInput,
        .Reaches = SocketReaches,
        .End = end,
        .EmergencyRestore = EmergencyRestoreSocket,
        .DropsTelnetCommands = false,
        .Suspends = false,
    };
}

}  // namespace console
