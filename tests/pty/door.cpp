#include "pty/door.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/files.h"
#include "support/telnet_caller.h"

extern char** environ;

namespace door {

namespace {

using Clock = std::chrono::steady_clock;
using pty::Millis;
using pty::ProcFile;

// Servers start in well under a second; a loaded machine gets far more.
constexpr Millis StartWait{15000};
// A step of the polls below: /proc and the servers' sockets tell nothing by themselves.
constexpr Millis PollStep{5};

bool Listening(int port) {
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X", port);
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        if (in >> slot >> local >> remote >> state && local == want && state == "0A") return true;
    }
    return false;
}

int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool Reaped(pid_t pid, Millis wait) {
    int status = 0;
    support::WaitEnded(pid, static_cast<int>(wait.count()));
    pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

std::string Link(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

std::string Canonical(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

// The process's parent, from /proc; -1 once it is gone.
pid_t ParentOf(pid_t pid) {
    std::string stat = ProcFile(pid, "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    char state;
    pid_t ppid = -1;
    in >> state >> ppid;
    return ppid;
}

std::vector<pid_t> Processes() {
    std::vector<pid_t> all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            all.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return all;
}

std::string CommandLine(pid_t pid) {
    std::string cmd = ProcFile(pid, "cmdline");
    for (char& c : cmd)
        if (c == '\0') c = ' ';
    return cmd;
}

}  // namespace

bool Server::Start(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::string& log, int port, const std::vector<std::string>& env) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return false;
    support::Launch launch{argv, env, cwd, {{1, out}, {2, out}}, ""};
    if (env.empty())
        for (char** e = environ; *e; ++e) launch.Env.push_back(*e);
    bool started = process_.Start(launch);
    close(out);
    if (!started) return false;
    auto deadline = Clock::now() + StartWait;
    while (Clock::now() < deadline) {
        if (Listening(port)) return true;
        int status = 0;
        if (process_.Reap(status, 0)) return false;
        // Its socket tells nothing until it listens: /proc again a step on, or at once when the
        // server has ended (its pidfd).
        process_.WaitEnded(static_cast<int>(PollStep.count()));
    }
    Stop();
    return false;
}

void Server::Stop() {
    if (Pid() <= 0) return;
    process_.Signal(SIGTERM);
    int status = 0;
    if (!process_.Reap(status, 5000)) process_.End();  // SIGKILL, then reaped
}

int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

::testing::AssertionResult StartOnFreePort(Server& server, int& port, const std::string& cwd,
                                           const std::string& log,
                                           const std::function<std::vector<std::string>(int)>& argv,
                                           const std::vector<std::string>& env) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreePort();
        if (port > 0 && server.Start(argv(port), cwd, log, port, env))
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the server never listened; its log:\n"
                                         << support::ReadFile(log);
}

std::vector<pid_t> ProgramsIn(const std::string& dir) {
    static const std::string binary = Canonical(QUIVET_BINARY);
    const std::string want = Canonical(dir);
    std::vector<pid_t> found;
    for (pid_t p : Processes()) {
        std::string base = "/proc/" + std::to_string(p);
        if (Link(base + "/exe") == binary && Link(base + "/cwd") == want) found.push_back(p);
    }
    return found;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> kids;
    for (pid_t p : Processes())
        if (ParentOf(p) == parent) kids.push_back(p);
    return kids;
}

std::string WaitStatus(const std::string& statusFile) {
    std::string text;
    support::AwaitChangeIn(std::filesystem::path(statusFile).parent_path(),
                           [&] { return !(text = support::ReadFile(statusFile)).empty(); },
                           Millis{10000});
    return text;
}

::testing::AssertionResult HangUpClears(const std::string& dir, const std::string& statusFile) {
    auto start = Clock::now();
    auto deadline = start + Millis{2000};
    // Each one still running is waited for by its pidfd, then the folder looked at again.
    std::vector<pid_t> left = ProgramsIn(dir);
    while (!left.empty() && Clock::now() < deadline) {
        support::WaitEnded(left.front(), MillisLeft(deadline));
        left = ProgramsIn(dir);
    }
    auto took = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
    if (!left.empty())
        return ::testing::AssertionFailure()
               << left.size() << " process(es) still running 2 s after the hang-up, e.g. pid "
               << left.front();
    std::string status = WaitStatus(statusFile);
    if (status != "exit 255\n")
        return ::testing::AssertionFailure() << "status \"" << status << "\", not exit 255";
    ::testing::Test::RecordProperty("hangup_cleared_ms", std::to_string(took));
    return ::testing::AssertionSuccess() << "cleared in " << took << " ms";
}

Strays::Strays() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Strays::~Strays() {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void Strays::Check() {
    auto deadline = Clock::now() + Millis{5000};
    std::set<pid_t> killed;
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<pid_t> kids = ChildrenOf(getpid());
        if (kids.empty()) return;
        if (Clock::now() < deadline) {
            // Until the first one ends (its pidfd), then all are looked at again.
            support::WaitEnded(kids.front(), MillisLeft(deadline));
            continue;
        }
        // Each one killed hands its own children to this process: they are seen next round, so
        // nothing is left running after the test.
        bool more = false;  // another round may find more
        for (pid_t p : kids) {
            char state = pty::ProcessState(p);
            if (state == 'Z') {  // gone meanwhile: reaped next round
                more = true;
                continue;
            }
            if (!killed.insert(p).second) continue;  // killed, and not gone even so
            more = true;
            ADD_FAILURE() << "process " << p << " left behind (state " << state << ", tracer "
                          << pty::ProcValue(p, "status", "TracerPid:") << "): " << CommandLine(p);
            kill(p, SIGKILL);
            Reaped(p, Millis{5000});
        }
        if (!more) return;
    }
}

DoorTest::DoorTest() : Dir(support::MakeTempFolder("quivet-door-")) {}

void DoorTest::TearDown() {
    Listener.Stop();
    Descendants.Check();
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
}

std::unique_ptr<pty::Session> DoorTest::Caller(pty::Options options) {
    auto s = std::make_unique<pty::Session>(std::move(options));
    Work = s->WorkDir();
    support::WriteFile(Work + "/quivet.add", support::ReadFile(QUIVET_SAMPLE_ADVERT));
    return s;
}

const std::string& DoorTest::Folder(const std::string& advert) {
    Work = Dir + "/work";
    std::filesystem::create_directory(Work);
    support::WriteFile(Work + "/quivet.add", advert);
    return Work;
}

bool DoorTest::Dial(pty::Session& s, const std::string& mode, const std::string& ttype) {
    // The session's program is the caller; its last argument (the "binary") is the port.
    return s.StartThrough({DOOR_CALLER, mode, ttype, Dir + "/caller.log"}, std::to_string(Port));
}

::testing::AssertionResult DoorTest::Serve(const std::function<std::vector<std::string>(int)>& argv,
                                           const std::string& cwd,
                                           const std::vector<std::string>& env) {
    return StartOnFreePort(Listener, Port, cwd.empty() ? Dir : cwd, Dir + "/server.log", argv, env);
}

namespace {
constexpr const char* Telnetd = "/usr/sbin/telnetd";
constexpr const char* Socat = "/usr/bin/socat";
}  // namespace

void TelnetdTest::SetUp() {
    for (auto [path, package] : {std::pair{Telnetd, "inetutils-telnetd"}, {Socat, "socat"}})
        if (std::string why = Missing(path, package); !why.empty()) GTEST_SKIP() << why;
}

::testing::AssertionResult TelnetdTest::ServeTelnetd(const std::string& program,
                                                     const std::string& cwd) {
    return Serve(
        [&](int port) {
            return std::vector<std::string>{
                Socat, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                "SYSTEM:exec " + std::string(Telnetd) + " -h -E " + program + ",nofork"};
        },
        cwd);
}

std::string DoorTest::CallerLog() const {
    return support::ReadFile(Dir + "/caller.log");
}

::testing::AssertionResult CompletesARun(pty::Session& s, const std::string& statusFile,
                                         Credits credits) {
    return CompletesARun(
        s, s.WorkDir(), [&] { return WaitStatus(statusFile); }, credits);
}

::testing::AssertionResult CompletesARun(support::Terminal& s, const std::string& folder,
                                         const std::function<std::string()>& status,
                                         Credits credits) {
    pty::Application a = pty::SampleApplication();
    if (auto r = pty::PassPause(s); !r) return r;
    if (auto r = pty::AnswerQuestions(s, pty::TypedAnswers(a)); !r) return r;
    if (credits == Credits::MayBeLost) {
        s.ReadToEnd(std::chrono::milliseconds{10000});  // the server ends the call
    } else if (!s.WaitText(35, 15, "Coded By Wexlar") ||
               !s.WaitText(30, 16, "For QUiVET COURiERS 1995")) {
        return ::testing::AssertionFailure() << "no credits\n" << s.Dump();
    }
    if (std::string ended = status(); ended != "exit 0\n")
        return ::testing::AssertionFailure() << "status \"" << ended << "\", not exit 0";
    std::string file = support::ReadFile(folder + "/" + a.Handle), want = pty::ApplicationFile(a);
    if (file != want)
        return ::testing::AssertionFailure() << "application file:\n" << file << "\nnot:\n" << want;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HangsUpInAQuestion(pty::Session& s, const std::string& statusFile) {
    pty::Application a = pty::SampleApplication();
    if (auto r = pty::PassPause(s); !r) return r;
    if (auto r = pty::AnswerQuestions(s, pty::TypedAnswers(a), 1, 3); !r) return r;
    if (auto r = pty::AskedAndAnswered(s, 4, "Middl", false); !r) return r;
    // The check below would see nothing if it could not see the program.
    if (size_t n = ProgramsIn(s.WorkDir()).size(); n != 1)
        return ::testing::AssertionFailure() << n << " programs running in the folder, not 1";
    s.HangUp();
    auto cleared = HangUpClears(s.WorkDir(), statusFile);
    if (!cleared) return cleared;
    if (!s.FileExists(a.Handle))
        return ::testing::AssertionFailure() << "no application file after the hang-up";
    if (std::string file = s.ReadFile(a.Handle); !file.empty())
        return ::testing::AssertionFailure() << "the application file holds \"" << file << "\"";
    return cleared;
}

std::vector<std::string> ServerEnvironment(const std::string& home) {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home,
                                    "TERM=xterm-256color"};
    for (const char* keep : ServerPassesOn)
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    return env;
}

namespace {
constexpr const char* SocketActivate = "/usr/bin/systemd-socket-activate";

// The log's lines that match `pattern`, each as its two numbers.
std::vector<std::pair<long, long>> LogNumbers(const std::string& log, const std::regex& pattern) {
    std::vector<std::pair<long, long>> found;
    std::istringstream in(support::ReadFile(log));
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, pattern))
            found.emplace_back(std::stol(m[1]), m.size() > 2 && m[2].matched ? std::stol(m[2]) : 0);
    return found;
}
}  // namespace

void SocketActivateTest::SetUp() {
    if (std::string why = Missing(SocketActivate, "systemd"); !why.empty()) GTEST_SKIP() << why;
}

::testing::AssertionResult SocketActivateTest::ServeForm(const std::string& cwd) {
    return Serve(
        [](int port) {
            std::vector<std::string> argv = {SocketActivate, "-l",
                                             "127.0.0.1:" + std::to_string(port), "-a", "--inetd"};
            // It hands the program only PATH, HOME and TERM of its own and what -E names.
            for (const char* keep : ServerPassesOn)
                if (getenv(keep)) argv.insert(argv.end(), {"-E", keep});
            argv.push_back(QUIVET_BINARY);
            return argv;
        },
        cwd, ServerEnvironment(cwd));
}

std::vector<pid_t> SocketActivateTest::Started() const {
    static const std::regex spawned(R"(^Spawned .* as PID (\d+)\.)");
    std::vector<pid_t> pids;
    for (auto [pid, unused] : LogNumbers(Dir + "/server.log", spawned))
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

std::map<pid_t, int> SocketActivateTest::Ended() const {
    static const std::regex died(R"(^Child (\d+) died with code (\d+))");
    std::map<pid_t, int> ended;
    for (auto [pid, code] : LogNumbers(Dir + "/server.log", died))
        ended[static_cast<pid_t>(pid)] = static_cast<int>(code);
    return ended;
}

std::string SocketActivateTest::OnlyCallStatus() const {
    std::map<pid_t, int> ended;
    support::AwaitChangeIn(Dir, [&] { return !(ended = Ended()).empty(); }, Millis{10000});
    if (ended.size() != 1 || Started().size() != 1) return "";
    return "exit " + std::to_string(ended.begin()->second) + "\n";
}

InetdCall::InetdCall() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

InetdCall::~InetdCall() {
    program_.End();
    if (listener_ >= 0) close(listener_);
}

support::Launch ProgramLaunch(const std::string& cwd, const std::vector<std::string>& args) {
    support::Launch l;
    l.Argv = {QUIVET_BINARY};
    l.Argv.insert(l.Argv.end(), args.begin(), args.end());
    l.Env = ServerEnvironment(cwd);
    l.Cwd = cwd;
    return l;
}

::testing::AssertionResult InetdCall::Answer(const std::string& cwd,
                                             const std::vector<std::string>& args, int fd,
                                             const std::string& stderrPath) {
    pollfd p{listener_, POLLIN, 0};
    if (port_ < 0 || poll(&p, 1, static_cast<int>(pty::DefaultWait.count())) != 1)
        return ::testing::AssertionFailure() << "no call came";
    int call = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (call < 0) return ::testing::AssertionFailure() << "accept: " << strerror(errno);
    if (SendBuffer > 0) setsockopt(call, SOL_SOCKET, SO_SNDBUF, &SendBuffer, sizeof SendBuffer);
    support::Launch l = ProgramLaunch(cwd, args);
    if (fd == 0)
        l.Fds = {{0, call}, {1, call}, {2, call}};
    else
        l.Fds = {{fd, call}};
    l.StderrPath = stderrPath;
    bool started = program_.Start(l);
    close(call);
    if (!started) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    return ::testing::AssertionSuccess();
}

pty::Exit InetdCall::WaitExit(pty::Millis wait) {
    pty::Exit e;
    int status = 0;
    if (!program_.Reap(status, static_cast<int>(wait.count()))) {
        e.TimedOut = true;
    } else if (WIFEXITED(status)) {
        e.Exited = true;
        e.Code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.Signal = WTERMSIG(status);
    }
    return e;
}

::testing::AssertionResult ProgramSpeaksTelnet() {
    using namespace support::telnet;
    static const std::string failure = []() -> std::string {
        std::string folder = support::MakeTempFolder("quivet-probe-");
        support::WriteFile(folder + "/quivet.add", pty::SmallAdvert);
        std::string why;
        {
            InetdCall call;
            support::TelnetCaller caller;
            if (!caller.Connect(call.Port())) {
                why = "the probe's call was refused";
            } else if (auto answered = call.Answer(folder); !answered) {
                why = answered.message();
            } else if (!caller.ReadUntil(
                           [&] {
                               return caller.Count(Will, Echo) > 0 && caller.Count(Do, Ttype) > 0;
                           },
                           Millis{10000})) {
                why = "a call on a socket got no WILL ECHO and DO TTYPE within 10 s; ";
                for (const auto& command : caller.Commands())
                    why += support::Describe(command) + ", ";
                why += std::to_string(caller.Data().size()) + " bytes of data" +
                       (caller.Ended() ? ", then the program's end of the call" : "");
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return why;
    }();
    if (failure.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the program does not speak telnet on a socket: " << failure;
}

std::string Missing(const char* path, const char* package) {
    if (access(path, X_OK) == 0) return "";
    return std::string(path) + " is missing: install the Debian package " + package;
}

}  // namespace door
