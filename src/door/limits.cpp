#include "door/limits.h"

#include <cstdint>

#include "console/console.h"
#include "console/renderer.h"
#include "os/os.h"
#include "run/stop.h"
#include "run/timing.h"

namespace door {

namespace {

// On the monotonic clock, in milliseconds; 0: none.
struct LimitState {
    int64_t IdleMs;      // how long a call may go without a key
    int64_t EndAtMs;     // when the call's own time is up
    int64_t LastKeyMs;   // the last key, or the limits' start
    const char* Warned;  // the notice shown, or null
};

constinit LimitState Limits{};

// The notices, in yellow on blue over the bottom row.
constexpr uint8_t NoticeColours = 0x1E;
constexpr const char IdleWarning[] =
    " No key for a while: the call ends in one minute. Press a key to go on.";
constexpr const char TimeWarning[] =
    " Your time on the board is nearly up: the call ends in one minute.";
constexpr const char IdleEnd[] = " No key for too long: the call has ended.";
constexpr const char TimeEnd[] = " Your time on the board is up: the call has ended.";

void KeyTaken(int64_t nowMs) {
    Limits.LastKeyMs = nowMs;
    if (Limits.Warned == IdleWarning) {
        Limits.Warned = nullptr;
        console::ClearNotice();
    }
}

// The notice due at atMs, the board's before the idle one (it hides it): null when neither is.
const char* NoticeAt(int64_t atMs) {
    if (Limits.EndAtMs > 0 && atMs >= Limits.EndAtMs - run::LimitNoticeMs) return TimeWarning;
    if (Limits.IdleMs > 0 && atMs >= Limits.LastKeyMs + Limits.IdleMs - run::LimitNoticeMs)
        return IdleWarning;
    return nullptr;
}

// Only what Check would still act on counts: an end, a notice due and not shown yet, a notice
// still to come that would show. A notice already shown, or due behind the other, is no deadline:
// were it one, each wait would be 0 ms until the end, and the form would spin.
int64_t NextDueMs(int64_t nowMs) {
    const char* due = NoticeAt(nowMs);
    if (due && due != Limits.Warned) return 0;
    int64_t next = -1;
    auto consider = [&](int64_t at) {
        if (next < 0 || at < next) next = at;
    };
    if (Limits.IdleMs > 0) {
        int64_t end = Limits.LastKeyMs + Limits.IdleMs;
        consider(end);
        int64_t notice = end - run::LimitNoticeMs;
        if (notice > nowMs && NoticeAt(notice) == IdleWarning) consider(notice);
    }
    if (Limits.EndAtMs > 0) {
        consider(Limits.EndAtMs);
        int64_t notice = Limits.EndAtMs - run::LimitNoticeMs;
        if (notice > nowMs) consider(notice);
    }
    if (next < 0) return -1;
    return next > nowMs ? next - nowMs : 0;
}

// The end leaves its notice on the screen, which the stop brings up to date and gives back.
bool Check(int64_t nowMs) {
    if (Limits.IdleMs <= 0 && Limits.EndAtMs <= 0) return false;
    bool idleOver = Limits.IdleMs > 0 && nowMs >= Limits.LastKeyMs + Limits.IdleMs;
    bool timeOver = Limits.EndAtMs > 0 && nowMs >= Limits.EndAtMs;
    if (idleOver || timeOver) {
        run::NoteCause(255,
                       timeOver ? "ended by the board's time limit" : "ended by the idle limit");
        console::SetNotice(timeOver ? TimeEnd : IdleEnd, NoticeColours);
        run::StopRun(255);
    }
    const char* warning = NoticeAt(nowMs);
    if (!warning || warning == Limits.Warned) return false;
    Limits.Warned = warning;
    console::SetNotice(warning, NoticeColours);
    return true;
}

}  // namespace

void StartLimits(int idleMinutes, int callMinutes) {
    int64_t now = os::NowMs();
    Limits = LimitState{};
    Limits.LastKeyMs = now;
    if (idleMinutes > 0) Limits.IdleMs = int64_t{idleMinutes} * 60 * 1000;
    if (callMinutes > 0) Limits.EndAtMs = now + int64_t{callMinutes} * 60 * 1000;
    console::SetLimitHook({.KeyTaken = KeyTaken, .NextDueMs = NextDueMs, .Check = Check});
}

}  // namespace door
