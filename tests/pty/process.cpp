/*
 * Looks into a running process through its /proc folder and sets up runs that crash or go under
 * strace. The readers take one snapshot by process id, so a caller that waits for a state has to
 * ask again. A text without the wanted entry gives '?', -1 or false.
 */
#include "pty/process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "pty/session.h"
#include "support/files.h"

namespace pty {

std::string ProcFile(pid_t pid, const std::string& name) {
    return support::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

char ProcessState(pid_t pid) {
    // The name in parentheses may hold anything; the state follows the last ')'.
    std::string stat = ProcFile(pid, "stat");
    size_t paren = stat.rfind(')');
    // In "42 (sh) S 1" the last ')' is at 6 and the state at 8, past the blank.
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

long FileOffset(pid_t pid, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The links in /proc name resolved paths, so symlinks and ".." in the wanted one are resolved
    // before comparing.
    fs::path want = fs::weakly_canonical(path, ec);
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : fs::directory_iterator(fds, ec)) {
        std::error_code link;
        // A descriptor closed since the listing fails to read here and is passed over.
        if (fs::read_symlink(e.path(), link) != want || link) continue;
        std::istringstream info(ProcFile(pid, "fdinfo/" + e.path().filename().string()));
        std::string key;
        long pos = -1;
        if (info >> key >> pos && key == "pos:") return pos;
    }
    return -1;
}

// The label needs its colon: "Pss:" passes over "Pss_Anon:". stol skips the blanks and stops at
// the unit, so "Pss:  120 kB" gives 120.
long ProcValue(pid_t pid, const char* file, std::string_view label) {
    std::istringstream f(ProcFile(pid, file));
    for (std::string line; std::getline(f, line);)
        if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
    return -1;
}

std::string StdoutCase(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Redirected" : "Terminal";
}

void ExpectTerminalHandedBack(const Session& s) {
    EXPECT_EQ(TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "");
    EXPECT_TRUE(s.CursorVisible());
    EXPECT_TRUE(s.PenIsDefault());
}

bool SignalPending(const Session& s, int signo) {
    std::istringstream f(ProcFile(s.Pid(), "status"));
    std::string line;
    unsigned long long mask = 0;  // bit signo - 1, for the thread and the whole process
    while (std::getline(f, line))
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            mask |= std::stoull(line.substr(7), nullptr, 16);
    // SIGTERM (15) alone makes the mask 4000 hexadecimal, whose bit 14 is set.
    return (mask >> (signo - 1)) & 1;
}

const std::string& Strace() {
    // Tried once per test process on /bin/true, since an installed strace may still be forbidden
    // to trace; empty means unusable.
    static const std::string found = [] {
        std::string path = support::FindTool("strace");
        if (path.empty()) return path;
        pid_t pid = fork();
        if (pid == 0) {
            execl(path.c_str(), path.c_str(), "-qq", "-o", "/dev/null", "-e", "trace=none",
                  "/bin/true", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return std::string();
        return path;
    }();
    return found;
}

// Child processes inherit the limit.
void NoCoreFiles() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// The given options come first, so these win; a crash then ends the program by its signal.
std::string CrashSanitizerOptions() {
    const char* given = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") +
           "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0";
}

// The leak check cannot work under ptrace, which strace uses.
std::string SanitizerOptions() {
    const char* given = getenv("ASAN_OPTIONS");
    std::string options = given && *given ? std::string(given) + ":" : "";
    return "ASAN_OPTIONS=" + options + "detect_leaks=0";
}

}  // namespace pty
