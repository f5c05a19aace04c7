// What every kind of line shares: the kind in use, its descriptors, and writes that never block,
// so a caller who stops reading never stops the run from seeing keys and signals.
#include "line/line.h"
#include "os/os.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include "run/stop.h"

namespace line {

namespace {

struct LineState {
    const Line* Kind;
    bool DescriptorsValid;  // claimed and not closed: InFd and OutFd mean something
    int InFd;
    int OutFd;
    int SavedFlags;   // OutFd's status flags as found (writes are made non-blocking)
    OutputWait Wait;  // while output is blocked: looks at keys and signals
    // The bytes being sent: Out[SendPos, SendEnd) have still to reach the line.
    const char* Out;
    int SendPos;
    int SendEnd;
};

constinit LineState Current{};

// The line takes no more for now (a stalled line, flow control). While the run goes on, the
// console's wait looks at keys and signals meanwhile, so a Ctrl-Break is not lost and nothing
// spins; a stop waits until its deadline, and the first clear (before the console's wait is in
// place) as long. Returns false to give up.
bool WaitWritable() {
    if (Current.Wait && !run::Stopping()) {
        Current.Wait(Current.OutFd);
        return true;
    }
    pollfd out{Current.OutFd, POLLOUT, 0};
    int r;
    while ((r = os::Poll(&out, 1, run::StopTimeLeftMs())) < 0 && errno == EINTR) {
    }
    return r > 0 && !(out.revents & (POLLERR | POLLHUP | POLLNVAL));
}

}  // namespace

int ClaimLine(const Line& kind, int inFd, int outFd) {
    Current.Kind = &kind;
    return kind.Claim(inFd, outFd);
}

const Line& CurrentLine() { return *Current.Kind; }

void TakeDescriptors(int inFd, int outFd) {
    Current.InFd = inFd;
    Current.OutFd = outFd;
    Current.SavedFlags = os::GetFlags(outFd);
    Current.DescriptorsValid = true;
}

void DropDescriptors() { Current.DescriptorsValid = false; }
int LineOutFd() { return Current.OutFd; }
int TerminalInFd() { return Current.DescriptorsValid ? Current.InFd : -1; }

void MakeNonBlocking() {
    if (Current.SavedFlags != -1) os::SetFlags(Current.OutFd, Current.SavedFlags | O_NONBLOCK);
}

// Only while the descriptors are the line's: before a claim they are none, and after the line's
// end they may be another's.
void GiveBackFlags() {
    if (Current.DescriptorsValid && Current.SavedFlags != -1)
        os::SetFlags(Current.OutFd, Current.SavedFlags);
}

void SetOutputWait(OutputWait wait) { Current.Wait = wait; }

bool SendOnLine(const char* bytes, int count) {
    Current.Out = bytes;
    Current.SendPos = 0;
    Current.SendEnd = count;
    return FinishSending();
}

// Progress lives in the state, so an update cut short by a stop request is finished by the
// stop's own update.
bool FinishSending() {
    bool whole = true;
    while (Current.SendPos < Current.SendEnd) {
        size_t left = static_cast<size_t>(Current.SendEnd - Current.SendPos);
        ssize_t n = os::Write(Current.OutFd, Current.Out + Current.SendPos, left);
        if (n > 0) {
            Current.SendPos += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            run::ActOnStopRequest();
        } else if (n < 0 && errno == EAGAIN && WaitWritable()) {
            continue;
        } else {
            whole = false;
            break;
        }
    }
    Current.SendPos = Current.SendEnd = 0;
    return whole;
}

bool WriteNow(const char* bytes, int count) {
    while (count > 0) {
        ssize_t w = os::Write(Current.OutFd, bytes, static_cast<size_t>(count));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes += w;
        count -= static_cast<int>(w);
    }
    return true;
}

void EndCall() {
    if (Current.Kind) Current.Kind->End();
}

}  // namespace line
