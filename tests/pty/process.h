// Process helpers: the program's /proc files, the environment a sanitizer build needs, core
// files, strace, the signal tests' checks (a pending signal, the terminal handed back) and the
// name of a test's standard output case.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pty {

class Session;

// The process's /proc/<pid>/<name>; empty once the process is gone, also in the middle of the
// read.
std::string ProcFile(pid_t pid, const std::string& name);
// Its state letter (R, S, D, T, Z, ...), or '?' once it is gone.
char ProcessState(pid_t pid);
// Where its descriptor on the file at `path` stands, or -1 when it has none open.
long FileOffset(pid_t pid, const std::string& path);
// A number from the process's /proc/<pid>/<file>: the one after `label` at the start of a line,
// as "rchar:" in io or "VmHWM:" in status; -1 when there is none.
long ProcValue(pid_t pid, const char* file, std::string_view label);

// Names the two cases of a test run with standard output on the terminal (false) and redirected
// to a file (true).
std::string StdoutCase(const ::testing::TestParamInfo<bool>& info);

// The environment entry that turns off a sanitizer build's leak check at exit, for a program
// that cannot have it: one started under a tracer (LeakSanitizer cannot run under one, and the
// build would end with its error instead of the program's status), or one that may be sent
// SIGCONT as it ends (the check stops the program by ptrace, and a SIGCONT cancels that stop: the
// check would wait for ever).
std::string SanitizerOptions();
// The environment entry a program that is to die of a crash signal needs: a sanitizer build would
// catch the signal and end with its own report instead.
std::string CrashSanitizerOptions();
// Lets no process started from now on leave a core file: for tests whose programs die of a signal on
// purpose.
void NoCoreFiles();

// Signals and the terminal's hand-back (the signal tests).

// The terminal as the program found it: the same settings, the cursor shown, the default pen.
void ExpectTerminalHandedBack(const Session& s);
// Whether the signal has been sent to the process and not yet taken by it.
bool SignalPending(const Session& s, int signo);

// The path of strace when it is there and may trace here (a container can forbid ptrace);
// empty otherwise.
const std::string& Strace();
// Why a test that needs strace is skipped where Strace() is empty.
constexpr const char* NoStrace =
    "needs strace (Debian package strace) and the privilege to trace (ptrace)";

// True when the program under test was built with sanitizers (valgrind cannot run it then).
constexpr bool Sanitized =
#ifdef QUIVET_SANITIZED
    true;
#else
    false;
#endif

}  // namespace pty
