// The program's discipline with the system, on complete runs of the real binary: the application
// file and the advert move in 128-byte blocks, every terminal update leaves in one write(), and
// nothing is allocated on the heap. The system calls are watched with strace, the heap with
// valgrind; a test is skipped when its tool is not installed.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty/harness.h"
#include "support/files.h"

namespace {

using pty::Application;
using pty::Exit;
using pty::Millis;
using pty::Session;

// Under strace or valgrind the program starts and answers slowly.
constexpr Millis ToolWait{30000};

// Beside the program's folder, so its files stay its own.
std::string Beside(const Session& s, const std::string& name) { return s.WorkDir() + "/../" + name; }

std::vector<std::string> Strace(const Session& s) {
    // -y names each descriptor's file, so no open call needs following.
    return {support::FindTool("strace"), "-qq", "-f", "-y", "-s", "0", "-e", "trace=read,write",
            "-e", "signal=none", "-E", pty::SanitizerOptions(), "-o", Beside(s, "trace")};
}

struct Call {
    std::string Name;  // read or write
    std::string File;  // what the descriptor names: /dev/tty, /dev/pts/N or a file's path
    long Asked;
    long Result;
};

std::vector<Call> ReadTrace(const std::string& path) {
    static const std::regex line(
        R"(^(?:\d+ +)?(read|write)\(\d+<([^>]*)>, .*, (\d+)\) += (-?\d+))");
    std::vector<Call> calls;
    std::istringstream in(support::ReadFile(path));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line))
            calls.push_back({m[1], m[2], std::stol(m[3]), std::stol(m[4])});
    }
    return calls;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using pty::Keys;

// A complete run: the pause, eighteen answers, the credits. Returns the keys sent.
int CompleteRun(Session& s, const Application& a, Keys keys) {
    int sent = 0;
    pty::CompleteRun(s, pty::TypedAnswers(a), keys, ToolWait, &sent);
    return sent;
}

// The sample application, and one whose file fills its last block exactly: the close must then
// add no write of its own.
Application WholeBlocks() {
    Application a = pty::SampleApplication();
    size_t size = pty::ApplicationFile(a).size();
    size_t missing = (128 - size % 128) % 128;
    for (std::string* field : {&a.Board1, &a.Board2, &a.Board3, &a.Reference1, &a.Reference2,
                               &a.Reference3}) {
        size_t room = field->size() < 45 ? 45 - field->size() : 0;
        size_t add = room < missing ? room : missing;
        *field += std::string(add, 'x');
        missing -= add;
    }
    EXPECT_EQ(pty::ApplicationFile(a).size() % 128, 0u);
    return a;
}

struct FileCase {
    const char* Name;
    Application (*Make)();
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.Name; }

class FileBlocks : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileBlocks, OneWritePer128BytesOfTheApplicationAndOneReadPer128OfTheAdvert) {
    if (support::FindTool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    Application a = GetParam().Make();
    std::string advert = support::ReadFile(QUIVET_SAMPLE_ADVERT);
    auto s = pty::WithAdvert(advert);
    ASSERT_TRUE(s->StartThrough(Strace(*s)));
    CompleteRun(*s, a, Keys::Pasted);
    Exit e = s->WaitExit(ToolWait);
    ASSERT_TRUE(e.Exited) << s->Dump();
    ASSERT_EQ(e.Code, 0);
    std::string file = pty::ApplicationFile(a);
    ASSERT_EQ(s->ReadFile(a.Handle), file);

    std::vector<long> writes, reads;
    for (const Call& c : ReadTrace(Beside(*s, "trace"))) {
        if (c.Name == "write" && EndsWith(c.File, "/work/" + a.Handle)) {
            EXPECT_EQ(c.Result, c.Asked) << "a short write on the application file";
            writes.push_back(c.Asked);
        }
        if (c.Name == "read" && EndsWith(c.File, "/work/quivet.add")) {
            EXPECT_EQ(c.Asked, 128);
            reads.push_back(c.Result);
        }
    }
    // Every block full but the last, which holds the rest.
    std::vector<long> blocks(file.size() / 128, 128);
    if (file.size() % 128) blocks.push_back(static_cast<long>(file.size() % 128));
    EXPECT_EQ(writes, blocks);
    // The sample advert ends in a Ctrl-Z, so no read looks past the block that holds it.
    size_t shown = advert.find('\x1a');
    ASSERT_NE(shown, std::string::npos);
    EXPECT_EQ(reads.size(), shown / 128 + 1);
}

INSTANTIATE_TEST_SUITE_P(Discipline, FileBlocks,
                         ::testing::Values(FileCase{"Sample", pty::SampleApplication},
                                           FileCase{"WholeBlocks", WholeBlocks}),
                         ::testing::PrintToStringParamName());

bool IsTerminal(const Call& c) { return c.File == "/dev/tty" || c.File.rfind("/dev/pts/", 0) == 0; }

// Writes to the terminal between one read of it and the next. The first holds the writes before
// the first read: taking the terminal, and the screen the first key is waited on.
std::vector<int> WritesBetweenReads(const std::vector<Call>& calls) {
    std::vector<int> out(1, 0);
    for (const Call& c : calls) {
        if (!IsTerminal(c)) continue;
        if (c.Name == "read")
            out.push_back(0);
        else
            ++out.back();
    }
    return out;
}

std::string Show(const std::vector<int>& v) {
    std::string out;
    for (int n : v) out += std::to_string(n) + " ";
    return out;
}

struct UpdateCase {
    const char* Name;
    Keys How;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.Name; }

class TerminalWrites : public ::testing::TestWithParam<UpdateCase> {};

// The run has no long output, so its sync points are exactly: the terminal taken, each wait for
// a key that found none waiting, and the stop. Typed, there is the wait at the pause and one
// after each key but the last, whose update is the stop's: one wait per key sent. Pasted, the
// keys of an answer are taken without a wait between them: one wait per screen, the pause and
// the eighteen questions.
TEST_P(TerminalWrites, OneWritePerUpdateAndNothingElse) {
    if (support::FindTool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    auto s = pty::WithAdvert(pty::SmallAdvert);
    ASSERT_TRUE(s->StartThrough(Strace(*s)));
    int keys = CompleteRun(*s, pty::SampleApplication(), GetParam().How);
    Exit e = s->WaitExit(ToolWait);
    ASSERT_TRUE(e.Exited) << s->Dump();
    ASSERT_EQ(e.Code, 0);

    std::vector<Call> calls = ReadTrace(Beside(*s, "trace"));
    long count = 0, bytes = 0;
    for (const Call& c : calls) {
        if (c.Name != "write" || !IsTerminal(c)) continue;
        EXPECT_EQ(c.Result, c.Asked) << "a short write to the terminal";
        ++count;
        bytes += c.Result;
    }
    long waits = GetParam().How == Keys::Typed ? keys : 1 + pty::QuestionCount;
    EXPECT_EQ(count, 2 + waits) << keys << " keys sent";
    // Every byte the terminal got came through those writes.
    EXPECT_EQ(static_cast<size_t>(bytes), s->BytesReceived());
    // What the keys of one read bring about reaches the terminal in one piece.
    std::vector<int> between = WritesBetweenReads(calls);
    std::vector<int> once(between.size(), 1);
    once.front() = 2;
    once.back() = 1;  // the stop
    EXPECT_EQ(between, once) << Show(between);
}

INSTANTIATE_TEST_SUITE_P(Discipline, TerminalWrites,
                         ::testing::Values(UpdateCase{"Typed", Keys::Typed},
                                           UpdateCase{"Pasted", Keys::Pasted}),
                         ::testing::PrintToStringParamName());

// A telnet server reads the pty in packet mode, where a change of flow control (IXON) is told
// ahead of any output still unread. Given back after the last screen, that notice can reach the
// server alone as the program ends, and a server that closes the call then drops the credits. So
// flow control is back before the last write to the terminal, and no later setting changes it.
TEST(Discipline, FlowControlIsBackBeforeTheLastScreen) {
    if (support::FindTool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    auto s = pty::WithAdvert(pty::SmallAdvert);
    ASSERT_TRUE(s->StartThrough({support::FindTool("strace"), "-qq", "-f", "-v", "-y", "-s", "0",
                                 "-e", "trace=write,ioctl", "-e", "signal=none", "-E",
                                 pty::SanitizerOptions(), "-o", Beside(*s, "trace")}));
    CompleteRun(*s, pty::SampleApplication(), Keys::Pasted);
    Exit e = s->WaitExit(ToolWait);
    ASSERT_TRUE(e.Exited) << s->Dump();
    ASSERT_EQ(e.Code, 0);

    static const std::regex write(R"(^(?:\d+ +)?write\(\d+</dev/(?:tty|pts/\d+)>)");
    static const std::regex set(
        R"(^(?:\d+ +)?ioctl\(\d+<[^>]*>, [^,]*TCSETS[WF]?, \{c_iflag=([^,]*),)");
    std::istringstream in(support::ReadFile(Beside(*s, "trace")));
    std::vector<bool> flowAtSet;  // IXON in each setting, in order
    long flowBeforeLastWrite = -1;  // settings made before the last write to the terminal
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, set))
            flowAtSet.push_back(m[1].str().find("IXON") != std::string::npos);
        else if (std::regex_search(l, write))
            flowBeforeLastWrite = static_cast<long>(flowAtSet.size());
    }
    ASSERT_GE(flowAtSet.size(), 3u) << "raw, flow back, the rest back";
    ASSERT_GT(flowBeforeLastWrite, 1);
    EXPECT_TRUE(flowAtSet.front() == false) << "the run reads Ctrl-S and Ctrl-Q as keys";
    EXPECT_TRUE(flowAtSet[static_cast<size_t>(flowBeforeLastWrite - 1)])
        << "flow control still off at the last write to the terminal";
    for (size_t i = static_cast<size_t>(flowBeforeLastWrite); i < flowAtSet.size(); ++i)
        EXPECT_TRUE(flowAtSet[i]) << "setting " << i << " after the last write turns it off";
}

// The credits come up as one update after the last answer. That a wait before the last answer
// (the long-output clock counting drawing, not the wait for a key) does not cut them is checked on
// the fake clock, wherever its look falls (tests/unit/timing_test.cpp); here the one write() is
// seen through strace on a real terminal.
TEST(Discipline, TheCreditsLeaveInOneWrite) {
    if (support::FindTool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    auto s = pty::WithAdvert("x\r\n");
    ASSERT_TRUE(s->StartThrough(Strace(*s)));
    CompleteRun(*s, pty::SampleApplication(), Keys::Typed);
    Exit e = s->WaitExit(ToolWait);
    ASSERT_TRUE(e.Exited && e.Code == 0) << s->Dump();
    std::vector<int> between = WritesBetweenReads(ReadTrace(Beside(*s, "trace")));
    EXPECT_EQ(between.back(), 1) << "the stop's update left in pieces";
}

// The bytes allocated (event totB) by main and what it calls, from valgrind's allocation tree.
long long BytesAllocatedUnderMain(const std::string& tree) {
    std::istringstream in(tree);
    std::string line;
    std::map<std::string, std::string> names;  // "(3)" -> "main"
    int column = -1;                           // of totB among a cost line's numbers
    bool inMain = false;
    long long bytes = 0;
    while (std::getline(in, line)) {
        if (line.rfind("events:", 0) == 0) {
            std::istringstream events(line.substr(7));
            std::string e;
            for (int i = 0; events >> e; ++i)
                if (e == "totB") column = i;
        } else if (line.rfind("fn=", 0) == 0 || line.rfind("cfn=", 0) == 0) {
            std::string rest = line.substr(line.find('=') + 1);
            size_t close = rest.find(')');
            std::string id = rest.substr(0, close + 1);
            if (close + 2 < rest.size()) names[id] = rest.substr(close + 2);
            if (line[0] == 'f') inMain = names[id] == "main";
        } else if (inMain && column >= 0 && !line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
            std::istringstream costs(line);
            long long position = 0, value = 0;
            costs >> position;
            for (int i = 0; i <= column && costs >> value; ++i) {
            }
            bytes += value;
        }
    }
    return bytes;
}

// valgrind's allocation tree (callgrind format) holds one entry per function on a stack that
// allocated. The C++ runtime allocates while it loads, before main; anything under main is the
// program's own.
TEST(Discipline, NoHeapAllocationFromMainToTheExit) {
    std::string valgrind = support::FindTool("valgrind");
    if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
    if (pty::Sanitized) GTEST_SKIP() << "valgrind cannot run a sanitizer build";
    auto s = pty::WithAdvert(support::ReadFile(QUIVET_SAMPLE_ADVERT));
    std::string tree = Beside(*s, "xtree"), log = Beside(*s, "valgrind.log");
    ASSERT_TRUE(s->StartThrough({valgrind, "--tool=memcheck", "--num-callers=64",
                                 "--xtree-memory=full", "--xtree-memory-file=" + tree,
                                 "--log-file=" + log}));
    Application a = pty::SampleApplication();
    CompleteRun(*s, a, Keys::Pasted);
    Exit e = s->WaitExit(ToolWait);
    ASSERT_TRUE(e.Exited) << s->Dump();
    ASSERT_EQ(e.Code, 0);
    EXPECT_EQ(s->ReadFile(a.Handle), pty::ApplicationFile(a));

    std::string summary = support::ReadFile(log);
    std::smatch usage;
    ASSERT_TRUE(std::regex_search(summary, usage, std::regex(R"(total heap usage: [^\n]*)")))
        << summary;
    std::string calls = support::ReadFile(tree);
    ASSERT_FALSE(calls.empty()) << "no allocation tree from valgrind";
    // Freeing what the runtime allocated before main (at the exit) is no allocation.
    EXPECT_EQ(BytesAllocatedUnderMain(calls), 0)
        << "allocations under main (" << usage.str() << "):\n"
        << calls;
}

// On a caller's socket libtelnet allocates: its state, its subnegotiation buffer (grown to its
// bound at the start), its option list, and a copy of each terminal type it is told. All of it
// comes before the first screen and stays small: a busy call (a new size with every answer, long
// subnegotiations, commands that change nothing) makes not one allocation more than a quiet one.
struct HeapUse {
    long Allocs = -1;
    long Bytes = -1;
};

HeapUse SocketCallHeap(bool busy) {
    HeapUse use;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pty::Options o;
    o.StdinFd = o.StdoutFd = o.StderrFd = sv[1];
    auto s = pty::WithAdvert(support::ReadFile(QUIVET_SAMPLE_ADVERT), o);
    std::string log = Beside(*s, "valgrind.log");
    EXPECT_TRUE(s->StartThrough({support::FindTool("valgrind"), "--tool=memcheck",
                                 "--log-file=" + log}));
    close(sv[1]);

    // The caller: its size and type at once, then Enter and every answer; a busy one sends after
    // each answer a new size, a long subnegotiation of an option nobody uses and twenty NOPs.
    const std::string iac = "\xff", will = "\xff\xfb", sb = "\xff\xfa", se = "\xff\xf0";
    auto naws = [&](int rows) {
        return sb + std::string("\x1f\x00\x50\x00", 4) + static_cast<char>(rows) + se;
    };
    std::string caller = will + "\x1f" + naws(25) + will + "\x18" + sb +
                         std::string("\x18\x00", 2) + "ansi-bbs" + se + "\r";
    Application a = pty::SampleApplication();
    int round = 0;
    for (const std::string& answer : pty::TypedAnswers(a)) {
        caller += answer + "\r";
        if (!busy) continue;
        caller += naws(24 + (++round % 2)) + sb + "\xc8" + std::string(12000, 'x') + se;
        for (int i = 0; i < 20; ++i) caller += iac + "\xf1";  // NOP
    }
    std::thread writer([&] {
        for (size_t at = 0; at < caller.size();) {
            ssize_t n = write(sv[0], caller.data() + at, caller.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    });
    std::string screen = support::ReadAll(sv[0]);  // to the form's end of the call
    writer.join();
    close(sv[0]);
    Exit e = s->WaitExit(ToolWait);
    EXPECT_TRUE(e.Exited && e.Code == 0) << s->Dump();
    EXPECT_EQ(s->ReadFile(a.Handle), pty::ApplicationFile(a));
    EXPECT_NE(screen.find("Coded By Wexlar"), std::string::npos) << "no credits over the socket";

    std::string summary = support::ReadFile(log);
    std::smatch usage;
    if (!std::regex_search(
            summary, usage,
            std::regex(R"(total heap usage: ([0-9,]+) allocs, [0-9,]+ frees, ([0-9,]+) bytes)"))) {
        ADD_FAILURE() << summary;
        return use;
    }
    auto number = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), ','), text.end());
        return std::stol(text);
    };
    use.Allocs = number(usage[1]);
    use.Bytes = number(usage[2]);
    return use;
}

TEST(Discipline, OnASocketOnlyTheTelnetStartAllocates) {
    if (support::FindTool("valgrind").empty()) GTEST_SKIP() << "valgrind is not installed";
    if (pty::Sanitized) GTEST_SKIP() << "valgrind cannot run a sanitizer build";
    HeapUse quiet = SocketCallHeap(false), busy = SocketCallHeap(true);
    // telnet_init, the buffer's growth to 16 KB, the option list's, one terminal type.
    EXPECT_LE(quiet.Allocs, 12);
    EXPECT_LE(quiet.Bytes, 32 * 1024);
    EXPECT_EQ(busy.Allocs, quiet.Allocs) << "the busy call allocated during the run";
    EXPECT_EQ(busy.Bytes, quiet.Bytes);
}

}  // namespace
