// A caller through telnetd running the form by its door script, packaging/telnetd-door: telnetd
// ends the call the moment its program ends, so the script holds the line a moment after the
// form, and the form's last output (the credits, a runtime error report) always reaches the
// caller. The script is the one the install makes, its program line pointing at the program under
// test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pty/door.h"
#include "support/files.h"
#include "support/telnet_caller.h"

namespace {

// How the test learns the form's status. A wrapper of its own (door_status) would hold the line
// after the form ends, which is what the script is for; so where the form ends by itself the
// script records the status as it ends, after its hold, with a shell builtin alone (a command it
// started would hold the line too). A hang-up ends the script with the form, so there door_status
// records it. The script's shell, the session's leader, dies of the hang-up while the form ends,
// and the kernel then sends the form's process group SIGHUP and SIGCONT: in a sanitizer build the
// form's leak check at exit would wait for ever (pty::SanitizerOptions), so the form runs without
// it there.
enum class Status { ByScript, ByWrapper };

class TelnetdScript : public door::TelnetdTest {
  protected:
    ::testing::AssertionResult Serve(Status status) {
        std::string script = support::ReadFile(QUIVET_TELNETD_DOOR);
        const std::string program = "@QUIVET_PROGRAM@", end = "exit \"$status\"";
        size_t at = script.find(program), last = script.rfind(end);
        if (at == std::string::npos || last == std::string::npos)
            return ::testing::AssertionFailure()
                   << "no program or exit line in " QUIVET_TELNETD_DOOR;
        std::string file = "'" + StatusFile() + "'";
        if (status == Status::ByScript)
            script.insert(last, "echo \"exit $status\" >" + file + "\n");
        script.replace(at, program.size(),
                       status == Status::ByScript
                           ? QUIVET_BINARY
                           : "env '" + pty::SanitizerOptions() + "' " DOOR_STATUS " " + file +
                                 " " QUIVET_BINARY);
        std::string path = Dir + "/telnetd-door";
        support::WriteFile(path, script);
        chmod(path.c_str(), 0755);
        // telnetd starts the script in its own folder, as systemd's WorkingDirectory does.
        return ServeTelnetd(path, Work);
    }
};

TEST_F(TelnetdScript, CreditsReachTheCaller) {
    auto s = Caller();
    ASSERT_TRUE(Serve(Status::ByScript));
    ASSERT_TRUE(Dial(*s, "telnet", "xterm"));
    // xterm names eight colours: the dark grey line comes as bold black, which xterm brightens.
    s->BoldIsBright(true);
    ASSERT_TRUE(door::CompletesARun(*s, StatusFile(), door::Credits::Arrive));
    pty::ExpectCreditsScreen(*s);
}

TEST_F(TelnetdScript, RuntimeErrorReportReachesTheCaller) {
    auto s = Caller();
    ASSERT_TRUE(Serve(Status::ByScript));
    ASSERT_TRUE(Dial(*s, "telnet", "xterm"));
    pty::Application a = pty::SampleApplication();
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(a), 1, 5));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 6, "ZIP"));
    const std::string report = "Runtime error 106 at 0000:0206.";
    EXPECT_TRUE(s->WaitUntil([&] { return s->Find(report).second > 0; })) << s->Dump();
    EXPECT_EQ(door::WaitStatus(StatusFile()), "exit 106\n");
}

// The script's arguments are the form's (telnetd -E 'telnetd-door -H 5'): a bad one is the form's
// refusal, with its status, after the script's hold.
TEST(TelnetdDoorScript, HandsItsArgumentsToTheForm) {
    const std::string dir = support::MakeTempFolder("quivet-script-");
    std::string script = support::ReadFile(QUIVET_TELNETD_DOOR);
    const std::string program = "@QUIVET_PROGRAM@";
    size_t at = script.find(program);
    ASSERT_NE(at, std::string::npos) << "no program line in " QUIVET_TELNETD_DOOR;
    script.replace(at, program.size(), QUIVET_BINARY);
    std::string path = dir + "/telnetd-door";
    support::WriteFile(path, script);
    FILE* out = popen(("sh '" + path + "' -H x 2>&1; echo \"status $?\"").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string said;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, out)) said.append(buf, n);
    pclose(out);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(said, "quivet: -H wants a number of seconds (0 for no hold): \"x\"\nstatus 1\n");
}

TEST_F(TelnetdScript, HangUpInAQuestionLeavesNothing) {
    auto s = Caller();
    ASSERT_TRUE(Serve(Status::ByWrapper));
    ASSERT_TRUE(Dial(*s, "telnet", "xterm"));
    EXPECT_TRUE(door::HangsUpInAQuestion(*s, StatusFile()));
}

// The tests' own telnet client through a real telnet server: it answers all telnetd asks for
// (far more than the form's own negotiation: it refuses LINEMODE, TSPEED, XDISPLOC, NEW-ENVIRON
// and the rest), tells 80x25 by NAWS and its terminal type by TTYPE, and is read through to the
// credits. The terminal type reaches the form as TERM, so a board's type gets code page 437
// bytes (the caller's screen shows them as their glyphs) and an xterm UTF-8.
struct OwnCallerCase {
    const char* Name;
    const char* Ttype;
    bool Cp437;
};

void PrintTo(const OwnCallerCase& c, std::ostream* os) { *os << c.Name; }

class TelnetdScriptOwnCaller : public TelnetdScript,
                               public ::testing::WithParamInterface<OwnCallerCase> {};

TEST_P(TelnetdScriptOwnCaller, CompletesARunToTheCredits) {
    using namespace support::telnet;
    const OwnCallerCase c = GetParam();
    Folder(support::ReadFile(QUIVET_SAMPLE_ADVERT));
    ASSERT_TRUE(Serve(Status::ByScript));
    support::TelnetOptions o;
    o.Ttype = c.Ttype;
    o.Cp437 = c.Cp437;
    support::TelnetCaller caller(o);
    ASSERT_TRUE(caller.Connect(Port));
    ASSERT_TRUE(door::CompletesARun(caller, Work, [&] { return door::WaitStatus(StatusFile()); }));
    EXPECT_TRUE(caller.ReadToEnd(std::chrono::seconds(10))) << "telnetd never ended the call";
    pty::ExpectCreditsScreen(caller);
    // The advert's double line, as the dialect has it.
    const std::string& data = caller.Data();
    EXPECT_EQ(data.find("\xE2\x95\x90") != std::string::npos, !c.Cp437);
    EXPECT_EQ(data.find('\xCD') != std::string::npos, c.Cp437);
    EXPECT_EQ(caller.Count(Do, Naws), 1);
    EXPECT_TRUE(caller.Local(Ttype) && caller.Local(Naws) && caller.Remote(Echo));
    std::string asked;
    for (const auto& command : caller.Commands()) asked += support::Describe(command) + ", ";
    std::printf("telnetd sent: %s\n", asked.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ttypes, TelnetdScriptOwnCaller,
                         ::testing::Values(OwnCallerCase{"AnsiBbs", "ansi-bbs", true},
                                           OwnCallerCase{"Xterm256color", "xterm-256color", false}),
                         ::testing::PrintToStringParamName());

}  // namespace
