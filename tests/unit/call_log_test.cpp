// The call log's lines hold only printable UTF-8, whatever bytes the caller's terminal type, handle
// or address hold: the rest goes in as \xHH, and a line cut to its bound is never cut inside an
// escape or a character. The lines are read from a datagram socket the test binds; a private
// systemd-journald (as root, in a mount namespace of the test's own) shows them as text.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "door/call_log.h"
#include "pty/log_reader.h"
#include "support/child.h"
#include "support/files.h"

namespace {

// Whether s is well-formed UTF-8 (the byte ranges of Unicode's table of well-formed sequences)
// holding no C0, DEL, C1 or noncharacter: what a journal takes for text.
bool PrintableUtf8(const std::string& s) {
    struct Form {
        unsigned char Lo[4], Hi[4];
        int Length;
    };
    static const Form Forms[] = {
        {{0x20}, {0x7E}, 1},
        {{0xC2, 0xA0}, {0xC2, 0xBF}, 2},
        {{0xC3, 0x80}, {0xDF, 0xBF}, 2},
        {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
        {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
        {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
        {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
        {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
    };
    for (size_t i = 0; i < s.size();) {
        const Form* found = nullptr;
        for (const Form& f : Forms) {
            if (i + f.Length > s.size()) continue;
            bool in = true;
            for (int k = 0; k < f.Length; ++k) {
                auto b = static_cast<unsigned char>(s[i + k]);
                in = in && b >= f.Lo[k] && b <= f.Hi[k];
            }
            if (in) found = &f;
        }
        if (!found) return false;
        std::string c = s.substr(i, found->Length);
        // The noncharacters: U+FDD0 to U+FDEF and the last two of every plane.
        if (c >= "\xEF\xB7\x90" && c <= "\xEF\xB7\xAF") return false;
        if (c == "\xEF\xBF\xBE" || c == "\xEF\xBF\xBF") return false;
        if (found->Length == 4 && (c[1] & 0x0F) == 0x0F && c[2] == '\xBF' &&
            (c[3] == '\xBE' || c[3] == '\xBF'))
            return false;
        i += found->Length;
    }
    return true;
}

// Whether every backslash in s begins a whole escape: \" \\ or \x and two hex digits.
bool WholeEscapes(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') continue;
        if (i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
            ++i;
        } else if (i + 3 < s.size() && s[i + 1] == 'x' && isxdigit(s[i + 2]) &&
                   isxdigit(s[i + 3])) {
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// A datagram socket bound where the log goes, named by QUIVET_SYSLOG_SOCKET.
class CallLogText : public ::testing::Test {
  protected:
    void SetUp() override {
        Folder = support::MakeTempFolder("quivet-log-");
        Log = std::make_unique<pty::LogReader>(Folder + "/log");
        ASSERT_GE(Log->Fd, 0);
        setenv("QUIVET_SYSLOG_SOCKET", (Folder + "/log").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUIVET_SYSLOG_SOCKET");
        Log.reset();
        std::filesystem::remove_all(Folder);
    }

    // The `count` lines `body` logs, whole, sent from a child of its own (the log's connection
    // stays there).
    std::vector<std::string> Logged(size_t count, const std::function<void()>& body) {
        support::ChildResult r = support::RunInChild([&] {
            door::OpenCallLog();
            body();
            _exit(0);
        });
        EXPECT_TRUE(r.Exited && r.Status == 0) << r.Out;
        return Log->Lines(count);
    }

    std::string Folder;
    std::unique_ptr<pty::LogReader> Log;
};

// The message after "<N>quivet[PID]: ".
std::string Message(const std::string& line) {
    size_t head = line.find("]: ");
    return head == std::string::npos ? line : line.substr(head + 3);
}

struct Hostile {
    const char* Name;
    std::string Value;
    std::string Escaped;  // as it stands in the line, quotes left out
};

const std::vector<Hostile>& HostileValues() {
    static const std::vector<Hostile> values = {
        {"printable UTF-8 kept", "J\xC3\xB6rg \xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBD",
         "J\xC3\xB6rg \xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBD"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"C0 and DEL",
         "a\x1B[2J\t\x7F"
         "b",
         "a\\x1b[2J\\x09\\x7fb"},
        {"C1 as UTF-8",
         "\xC2\x9B"
         "31m\xC2\x85\xC2\x9D"
         "0;t\xC2\x9C\xC2\x80\xC2\x9F",
         "\\xc2\\x9b31m\\xc2\\x85\\xc2\\x9d0;t\\xc2\\x9c\\xc2\\x80\\xc2\\x9f"},
        {"bare high bytes", "\x80\x9B\xA0\xC0\xFE\xFF", "\\x80\\x9b\\xa0\\xc0\\xfe\\xff"},
        {"overlongs", "\xC0\xAF\xC1\xBF\xE0\x80\xAF\xF0\x8F\xBF\xBF",
         "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x8f\\xbf\\xbf"},
        {"surrogates and past U+10FFFF", "\xED\xA0\x80\xED\xBF\xBF\xF4\x90\x80\x80",
         "\\xed\\xa0\\x80\\xed\\xbf\\xbf\\xf4\\x90\\x80\\x80"},
        {"noncharacters", "\xEF\xBF\xBF\xEF\xB7\x90\xF0\x9F\xBF\xBE",
         "\\xef\\xbf\\xbf\\xef\\xb7\\x90\\xf0\\x9f\\xbf\\xbe"},
        {"truncated sequences",
         "\xE2\x82"
         "A\xF0\x9F\x98"
         "B\xC3",
         "\\xe2\\x82A\\xf0\\x9f\\x98B\\xc3"},
    };
    return values;
}

TEST_F(CallLogText, EveryByteThatIsNotPrintableUtf8IsEscaped) {
    for (const Hostile& h : HostileValues()) {
        SCOPED_TRACE(h.Name);
        std::vector<std::string> lines = Logged(2, [&] {
            door::LogCallStart(h.Value.c_str(), 3, h.Value.c_str(), 80, 25);
            door::LogCallEnd(0, nullptr, nullptr, {h.Value.c_str(), true, 7});
        });
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(Message(lines[0]),
                  "start: from " + h.Escaped + ", node 3, terminal \"" + h.Escaped + "\" 80x25");
        std::string end = "end: status 0, application \"" + h.Escaped + "\" (7 bytes), ";
        EXPECT_EQ(Message(lines[1]).substr(0, end.size()), end);
        for (const std::string& line : lines) EXPECT_TRUE(PrintableUtf8(line)) << line;
    }
}

// A long hostile value fills the line to its bound and no further, and the line stops before an
// escape or a character that would cross it, whichever byte of the value falls at the bound.
TEST_F(CallLogText, ALongHostileValueKeepsTheBound) {
    const std::string pieces[] = {"\xC2\x9B", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                  "\"",       "\xFF",         "a"};
    for (int shift = 0; shift < 4; ++shift) {
        std::string value(static_cast<size_t>(shift), 'a');
        while (value.size() < 2000)
            for (const std::string& p : pieces) value += p;
        SCOPED_TRACE(shift);
        std::vector<std::string> lines = Logged(2, [&] {
            door::LogCallStart(value.c_str(), -1, value.c_str(), 80, 25);
            door::LogCallEnd(13, nullptr, nullptr, {value.c_str(), false, -1});
        });
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), 480u) << line;
            EXPECT_GE(Message(line).size(), 400u) << line;  // filled, not cut short
            EXPECT_TRUE(PrintableUtf8(line)) << line;
            EXPECT_TRUE(WholeEscapes(line)) << line;
        }
    }
}

// Runs `script` with bash as root in a mount namespace of its own, `args` as its $1...; its status,
// or 77 when the namespace cannot be made.
int InOwnMountNamespace(const char* script, const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>("bash"), const_cast<char*>("-c"),
                               const_cast<char*>(script), const_cast<char*>("bash")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // 77: the privilege to make one is missing (root in a container without CAP_SYS_ADMIN).
        if (unshare(CLONE_NEWNS) != 0) _exit(errno == EPERM ? 77 : 1);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(1);
        execv("/bin/bash", argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// journald ($1) makes its sockets in /run/systemd/journal and, with no /var/log/journal, keeps
// the journal in /run/log/journal: both on tmpfs here, out of the machine's sight. It says READY=1
// on NOTIFY_SOCKET once its sockets are there; each file $2* then goes to its dev-log as one
// datagram, as the program sent it, and `journalctl --sync` returns once journald has stored all
// it was sent; what journalctl then shows goes into $3. Any other status: something failed, and
// said so on standard error.
const char* const JournalScript = R"sh(
set -u
mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/log || exit 1
mkdir -p /run/systemd/journal
python3 - "$1" "$2" <<'PY' || exit $?
import glob, os, socket, subprocess, sys
ready = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
ready.bind("/run/quivet-notify")
ready.settimeout(20)  # a bound for a fault only: journald is ready in milliseconds
journald = subprocess.Popen([sys.argv[1]], env=dict(os.environ, NOTIFY_SOCKET="/run/quivet-notify"))
try:
    try:
        while b"READY=1" not in ready.recv(4096):
            pass
    except socket.timeout:
        sys.exit("journald " + ("ended, status %d," % journald.returncode
                                if journald.poll() is not None else "still runs") +
                 " without saying READY=1")
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.connect("/run/systemd/journal/dev-log")
    for name in sorted(glob.glob(sys.argv[2] + "*")):
        log.send(open(name, "rb").read())
    sys.exit(subprocess.run(["journalctl", "--sync"]).returncode and 1)
finally:
    journald.terminate()
    journald.wait()
PY
journalctl --file '/run/log/journal/*/*.journal' -t quivet -o short --no-pager > "$3"
)sh";

// A private systemd-journald receives the lines as the program sends them to /dev/log, and
// journalctl shows each as text (a message that is not printable UTF-8 shows as "[N blob data]").
TEST_F(CallLogText, AJournalShowsTheLinesAsText) {
    const char* journald = "/lib/systemd/systemd-journald";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for a journald in a mount namespace of its own";
    for (const char* tool : {journald, "/usr/bin/journalctl", "/usr/bin/python3"})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (systemd, python3)";
    // A value at a time: the socket holds only so many datagrams, and the log never waits.
    std::vector<std::string> lines;
    for (const Hostile& h : HostileValues()) {
        for (const std::string& line : Logged(2, [&] {
                 door::LogCallStart(h.Value.c_str(), 3, h.Value.c_str(), 80, 25);
                 door::LogCallEnd(0, nullptr, nullptr, {h.Value.c_str(), true, 7});
             }))
            lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2 * HostileValues().size());
    std::string prefix = Folder + "/line.";
    for (size_t i = 0; i < lines.size(); ++i) {
        char number[24];
        snprintf(number, sizeof number, "%03zu", i);  // in the order sent, as the shell lists them
        support::WriteFile(prefix + number, lines[i]);
    }
    std::string shown = Folder + "/shown";
    int status =
        InOwnMountNamespace(JournalScript, {journald, prefix, shown});
    if (status == 77)
        GTEST_SKIP() << "needs the privilege CAP_SYS_ADMIN, for a mount namespace of its own";
    ASSERT_EQ(status, 0) << "journald never showed the lines";
    // Each "DATE HOST quivet[PID]: MESSAGE", MESSAGE as journalctl shows it.
    std::string text = support::ReadFile(shown);
    std::string messages, expected;
    for (size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1)
        messages += Message(text.substr(at, next - at)) + "\n";
    for (const std::string& line : lines) expected += Message(line) + "\n";
    EXPECT_EQ(messages.find("blob data"), std::string::npos) << messages;
    EXPECT_EQ(messages, expected);
}

}  // namespace
