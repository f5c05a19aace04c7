// Servers a door runs behind, started for a test on a loopback port in a folder of their own:
// a server's process, the port it listens on, and the checks that nothing outlives a call.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pty/harness.h"

namespace door {

// A server started from the test: its own process, ended by its pid.
class Server {
  public:
    Server() = default;
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Runs argv[0] (a full path) with `cwd` as its working directory, standard input /dev/null
    // and its output in `log`, then waits until something listens on 127.0.0.1:port.
    // False when the server ended first (e.g. the port was taken after all) or never listened.
    bool Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log,
               int port);
    // Ends the server: SIGTERM, then SIGKILL if it is still there after a while; reaps it.
    void Stop();
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// A loopback port nothing listens on right now (the kernel's choice for a socket bound to 0).
int FreePort();

// Starts a server whose command line depends on the port, on a fresh free port each try until
// one listens (another process may take a port between the choice and the server's bind).
// The port in use is left in `port`.
::testing::AssertionResult StartOnFreePort(
    Server& server, int& port, const std::string& cwd, const std::string& log,
    const std::function<std::vector<std::string>(int)>& argv);

// The processes running the program under test (by /proc/<pid>/exe) in `dir` (by their cwd).
std::vector<pid_t> ProgramsIn(const std::string& dir);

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
    // Starts door_caller in the session's terminal, calling Port as `mode` ("telnet", "binary",
    // "accept", "lf" or "cr": tests/door/caller.cpp) does; a telnet caller announces `ttype`.
    bool Dial(pty::Session& s, const std::string& mode, const std::string& ttype = "-");
    // The caller's log of every byte the server sent.
    std::string CallerLog() const;
    // Starts the server on a free port, running in `cwd` (the server's folder by default).
    ::testing::AssertionResult Serve(const std::function<std::vector<std::string>(int)>& argv,
                                     const std::string& cwd = "");

    Strays Descendants;  // first: in place before any process starts
    std::string Dir;
    Server Listener;
    int Port = -1;
    std::string Work;  // set by Call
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

// Whether a run's last output, the credits, must reach the caller.
enum class Credits { Arrive, MayBeLost };
// A caller's whole run: the pause, the eighteen answers, the credits; the program's status 0
// and the application file byte-exact.
::testing::AssertionResult CompletesARun(pty::Session& s, const std::string& statusFile,
                                         Credits credits = Credits::Arrive);
// A caller who hangs up with three answers given and part of the fourth typed: nothing is left
// within 2 s, the status is 255, and the application file is there (it is made after the
// handle) with nothing in it yet (its lines are written at the end).
::testing::AssertionResult HangsUpInAQuestion(pty::Session& s, const std::string& statusFile);

// A program missing on this machine: the test skips, naming the Debian package that has it.
std::string Missing(const char* path, const char* package);

}  // namespace door
