// Servers a door runs behind, started for a test on a loopback port in a folder of their own:
// a server's process, the port it listens on, and the checks that nothing outlives a call.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pty/harness.h"
#include "support/process.h"
#include "support/terminal.h"

namespace door {

// A server started from the test: a process of its own (support::Process, in a session of its
// own), ended by its pid.
class Server {
  public:
    ~Server() { Stop(); }

    // Runs argv[0] (a full path) with `cwd` as its working directory, standard input /dev/null
    // and its output in `log`, then waits until something listens on 127.0.0.1:port. The
    // environment is `env` (each "NAME=value"), or the test's own when it is empty.
    // False when the server ended first (e.g. the port was taken after all) or never listened.
    bool Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log,
               int port, const std::vector<std::string>& env = {});
    // Ends the server: SIGTERM, then SIGKILL if it is still there after a while; reaps it.
    void Stop();
    pid_t Pid() const { return process_.Reaped() ? -1 : process_.Pid(); }

  private:
    support::Process process_;
};

// A loopback port nothing listens on right now (the kernel's choice for a socket bound to 0).
int FreePort();

// Starts a server whose command line depends on the port, on a fresh free port each try until
// one listens (another process may take a port between the choice and the server's bind).
// The port in use is left in `port`.
::testing::AssertionResult StartOnFreePort(
    Server& server, int& port, const std::string& cwd, const std::string& log,
    const std::function<std::vector<std::string>(int)>& argv,
    const std::vector<std::string>& env = {});

// The processes running the program under test (by /proc/<pid>/exe) in `dir` (by their cwd).
std::vector<pid_t> ProgramsIn(const std::string& dir);
// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent);

// The environment a server gives the program: a sysop's PATH and TERM (the server's own TERM
// comes along under systemd-socket-activate and inetd alike, and tells nothing of the caller's
// terminal), HOME the program's folder, and what the test runs with of ServerPassesOn.
std::vector<std::string> ServerEnvironment(const std::string& home);
// The test's variables a server hands on: the sanitizer settings, and where the call log goes
// (the harness points it at a socket nobody binds, never the machine's log).
constexpr const char* ServerPassesOn[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                          "QUIVET_SYSLOG_SOCKET"};

// What the caller measures when it hangs up: the program's processes in `dir` must all be gone
// within two seconds, and the status file written by door_status must say "exit 255".
::testing::AssertionResult HangUpClears(const std::string& dir, const std::string& statusFile);

// The status file door_status writes, once it is there ("exit 0"); empty after a long wait.
std::string WaitStatus(const std::string& statusFile);

// Every process started under the test is reparented to it when its parent ends, so that one
// left behind by a server is seen: while a Strays lives, the test process is a subreaper.
// Check() waits a while for the test's descendants to end and fails naming any that stay (then
// kills them by their pid, and whatever they leave in turn).
class Strays {
  public:
    Strays();
    ~Strays();
    void Check();
};

// A test with a server in front of the program: the program's folder is the caller's session's
// work folder (the answers land there); the server's configuration, keys, logs and the status
// file go to a folder of their own. The server is ended and no process may be left once the
// test is over.
class DoorTest : public ::testing::Test {
  protected:
    DoorTest();
    void TearDown() override;
    // The file door_status writes the program's status to.
    std::string StatusFile() const { return Dir + "/status"; }
    // The caller's session, not started yet: its work folder (Work) holds the sample advert.
    std::unique_ptr<pty::Session> Caller(pty::Options options = {});
    // The program's folder for a caller without a session of its own (support::TelnetCaller):
    // a fresh Work beside the server's files, holding `advert` as quivet.add.
    const std::string& Folder(const std::string& advert);
    // Starts door_caller in the session's terminal, calling Port as `mode` ("telnet", "binary",
    // "accept", "lf" or "cr": tests/door/caller.cpp) does; a telnet caller announces `ttype`.
    bool Dial(pty::Session& s, const std::string& mode, const std::string& ttype = "-");
    // The caller's log of every byte the server sent.
    std::string CallerLog() const;
    // Starts the server on a free port, running in `cwd` (the server's folder by default), with
    // the environment `env` (the test's own when empty).
    ::testing::AssertionResult Serve(const std::function<std::vector<std::string>(int)>& argv,
                                     const std::string& cwd = "",
                                     const std::vector<std::string>& env = {});

    Strays Descendants;  // first: in place before any process starts
    std::string Dir;
    Server Listener;
    int Port = -1;
    std::string Work;  // set by Caller or Folder
};

// A door test behind inetutils telnetd, one per connection, accepted by socat on a free port
// (telnetd has no listening mode of its own). Skips when either is missing.
class TelnetdTest : public DoorTest {
  protected:
    void SetUp() override;
    // telnetd -h -E `program` (telnetd passes it no arguments), started in `cwd` (the server's
    // folder by default).
    ::testing::AssertionResult ServeTelnetd(const std::string& program,
                                            const std::string& cwd = "");
};

// The form served from a socket as a sysop serves it: systemd-socket-activate listening on a
// free loopback port, accepting each call and running the program on it as inetd does
// (standard input and output the call's socket, standard error the server's log), in its own
// session without a terminal. It does not wait for its programs; it logs how each ended.
// Skips when it is missing.
class SocketActivateTest : public DoorTest {
  protected:
    void SetUp() override;
    // Starts it with the program run in `cwd` (e.g. the caller's Work folder).
    ::testing::AssertionResult ServeForm(const std::string& cwd);
    // The programs it has started that have not been reaped yet (its children).
    std::vector<pid_t> Programs() const { return ChildrenOf(Listener.Pid()); }
    // The pids of the programs it started, in order, from its log ("Spawned ... as PID N.").
    std::vector<pid_t> Started() const;
    // How each program it reaped ended, from its log ("Child N died with code C"): the exit
    // status, or for a death by a signal that signal's number.
    std::map<pid_t, int> Ended() const;
    // The one call's end, once logged, as door_status writes it ("exit 0\n"); empty when it is
    // not logged within a long wait or more than one call was made.
    std::string OnlyCallStatus() const;
};

// The program on one call as inetd runs it, with its pid the test's own (for its exact status):
// the test listens on a free loopback port, accepts the call and starts the program on the
// accepted socket, in a session of its own without a terminal.
class InetdCall {
  public:
    InetdCall();  // listening; Port() is -1 when that failed
    ~InetdCall();
    InetdCall(const InetdCall&) = delete;
    InetdCall& operator=(const InetdCall&) = delete;
    int Port() const { return port_; }

    // Accepts the call (connect first) and runs the program in `cwd` with `args` and
    // ServerEnvironment. With fd 0 the socket is its standard input, output and error, as inetd
    // has it; with another number the socket sits there alone, as a board hands its door the
    // call, the standard handles on /dev/null and standard error into `stderrPath` if given.
    ::testing::AssertionResult Answer(const std::string& cwd,
                                      const std::vector<std::string>& args = {}, int fd = 0,
                                      const std::string& stderrPath = "");
    support::Process& Program() { return program_; }
    // The accepted socket's send buffer (SO_SNDBUF), the program's; 0: the kernel's.
    int SendBuffer = 0;
    // Waits up to `wait` for the program to end and reaps it.
    pty::Exit WaitExit(pty::Millis wait);

  private:
    int listener_ = -1;
    int port_ = -1;
    support::Process program_;
};

// A program to run for a call on a socket: the binary under test, given the form's arguments.
support::Launch ProgramLaunch(const std::string& cwd, const std::vector<std::string>& args);

// The program under test speaks telnet on a socket: one call made on a socket of its own is
// answered with its requests, WILL ECHO and DO TTYPE among them. Found once per test process, so
// that a build whose negotiation is broken fails every socket test at once, saying what came.
::testing::AssertionResult ProgramSpeaksTelnet();

// Whether a run's last output, the credits, must reach the caller.
enum class Credits { Arrive, MayBeLost };
// A caller's whole run: the pause, the eighteen answers, the credits; the program's status 0
// (`status` says it as door_status does, "exit 0\n") and the application file in `folder`
// byte-exact.
::testing::AssertionResult CompletesARun(support::Terminal& t, const std::string& folder,
                                         const std::function<std::string()>& status,
                                         Credits credits = Credits::Arrive);
// The same for a caller in a session whose work folder is the program's, the status written by
// door_status to `statusFile`.
::testing::AssertionResult CompletesARun(pty::Session& s, const std::string& statusFile,
                                         Credits credits = Credits::Arrive);
// A caller who hangs up with three answers given and part of the fourth typed: nothing is left
// within 2 s, the status is 255, and the application file is there (it is made after the
// handle) with nothing in it yet (its lines are written at the end).
::testing::AssertionResult HangsUpInAQuestion(pty::Session& s, const std::string& statusFile);

// A program missing on this machine: the test skips, naming the Debian package that has it.
std::string Missing(const char* path, const char* package);

}  // namespace door
