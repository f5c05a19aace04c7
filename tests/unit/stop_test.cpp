// The stop sequence and the report, each run in a child process, since a stop ends the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "run/stop.h"
#include "run/stop_test_helper.h"
#include "support/child.h"

namespace {

TEST(Report, FormatsCodeAndPlace) {
    struct Case {
        uint16_t Code;
        run::Place Where;
        const char* Line;
    } cases[] = {
        {106, {0, 0x0A5C}, "Runtime error 106 at 0000:0A5C.\r\n"},
        {2, {0, 0x0010}, "Runtime error 002 at 0000:0010.\r\n"},
        {5, {0xBEEF, 0x00ff}, "Runtime error 005 at BEEF:00FF.\r\n"},
        {255, {0, 1}, "Runtime error 255 at 0000:0001.\r\n"},
        {0x0132, {0, 1}, "Runtime error 050 at 0000:0001.\r\n"},  // the low 8 bits only
    };
    for (const Case& c : cases) {
        char out[40];
        int n = run::FormatReport(c.Code, c.Where, out);
        EXPECT_EQ(33, n);
        EXPECT_EQ(c.Line, std::string(out, n));
    }
}

using support::ChildResult;

// Runs body in a fresh run in a child with standard output on a pipe; the body is meant to stop
// the run.
template <typename Body>
ChildResult InChild(Body body) {
    ChildResult r = support::RunInChild([&] {
        run::ResetForTests();
        run::StartRun();
        body();
    });
    EXPECT_TRUE(r.Exited);
    return r;
}

// The steps record themselves on standard output, so their order shows beside the report.
void Mark(const char* s) { ssize_t ignored = write(1, s, 1); (void)ignored; }

// The line's end comes after the report, right before the exit.
TEST(Stop, ErrorRunsStepsInOrderThenReports) {
    ChildResult r = InChild([] {
        run::SetActions({
            .WriteOutFiles = [] { Mark("W"); },
            .CloseConsole = [] { Mark("C"); },
            .RestoreLine = [] { Mark("R"); },
            .RecordCall = [] { Mark("L"); },
            .EndLine = [] { Mark("E"); },
        });
        run::SetIoStatus(106);
        run::SetIoStatus(0);  // 0 leaves it as it is
        run::CheckIo({0, 0x31});
    });
    EXPECT_EQ(106, r.Status);
    EXPECT_EQ("WCRLRuntime error 106 at 0000:0031.\r\nE", r.Out);
}

TEST(Stop, CheckIoReturnsWhileStatusIsZero) {
    ChildResult r = InChild([] {
        run::CheckIo({0, 1});
        Mark("+");
        run::StopRun(0);
    });
    EXPECT_EQ(0, r.Status);
    EXPECT_EQ("+", r.Out);
}

// A Ctrl-Break found while the screen stream is closed takes over: 255, no report, and the
// remaining steps still run once.
TEST(Stop, NestedStopTakesOverWithoutReport) {
    ChildResult r = InChild([] {
        run::SetActions({
            .CloseConsole =
                [] {
                    Mark("C");
                    run::StopRun(255);
                },
            .RestoreLine = [] { Mark("R"); },
        });
        run::StopWithError(28, {0, 0x41});
    });
    EXPECT_EQ(255, r.Status);
    EXPECT_EQ("CR", r.Out);
}

// A refusal's cause goes with the stop of its code; a stop request met first, or a stop of another
// code, has none.
TEST(Stop, ACauseStandsForTheStopOfItsCode) {
    struct Case {
        const char* Name;
        void (*Body)();
        int Status;
        const char* Out;
    } cases[] = {
        {"its stop",
         [] {
             run::SetIoStatus(13);
             run::CheckIo({0, 0x40});
         },
         13, "[handle names the advert]Runtime error 013 at 0000:0040.\r\n"},
        {"a stop request first",
         [] {
             raise(SIGTERM);
             run::SetIoStatus(13);
             run::CheckIo({0, 0x40});
         },
         255, "[]"},
        {"another code", [] { run::StopRun(0); }, 0, "[]"},
    };
    for (const Case& c : cases) {
        ChildResult r = InChild([&c] {
            run::SetActions({.RecordCall = [] {
                const char* cause = run::StopCause();
                std::string marked = std::string("[") + (cause ? cause : "") + "]";
                ssize_t ignored = write(1, marked.data(), marked.size());
                (void)ignored;
            }});
            run::NoteCause(13, "handle names the advert");
            c.Body();
        });
        EXPECT_EQ(c.Status, r.Status) << c.Name;
        EXPECT_EQ(c.Out, r.Out) << c.Name;
    }
}

TEST(Stop, StopSignalEndsTheRunWith255) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ChildResult r = InChild([signo] {
            run::SetActions({.RestoreLine = [] { Mark("R"); }});
            raise(signo);  // handled: only a flag and a byte in the pipe
            Mark("+");
            char b;
            EXPECT_EQ(1, read(run::SignalFd(), &b, 1));
            run::ActOnStopRequest();
        });
        EXPECT_EQ(255, r.Status) << signo;
        EXPECT_EQ("+R", r.Out) << signo;
    }
}

// A hang-up's SIGHUP may come twice (again when the session's leader goes), and a board sends
// SIGTERM after it: one that lands after the stop has put the handling back, as the exit runs,
// must not end the process by that signal instead of with the stop's status.
TEST(Stop, StopSignalAsTheExitRunsKeepsTheStatus) {
    for (int signo : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
        static int again;
        again = signo;
        ChildResult r = InChild([] {
            atexit([] { raise(again); });
            run::StopRun(255);
        });
        EXPECT_EQ(255, r.Status) << "signal " << signo;
    }
}

TEST(Stop, SigpipeIsAnErrorNotADeath) {
    ChildResult r = InChild([] {
        int p[2];
        EXPECT_EQ(0, pipe(p));
        close(p[0]);
        ssize_t w = write(p[1], "x", 1);
        Mark(w < 0 && errno == EPIPE ? "E" : "?");
        run::StopRun(0);
    });
    EXPECT_EQ(0, r.Status);
    EXPECT_EQ("E", r.Out);
}

}  // namespace
