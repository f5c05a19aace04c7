// The call's two lines in the sysop's log, from what the rooms told the call where they met it:
// who called, taken as the call begins; the cause of a refusal in its words; the application file
// the form named and made. Each case runs in a child (a stop ends it), its log read from a
// datagram socket the test binds where the log goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "door/call.h"
#include "door/call_log.h"
#include "files/text_stream.h"
#include "form/advert.h"
#include "form/application.h"
#include "form/fields.h"
#include "form/form.h"
#include "form/form_test_helper.h"
#include "form/places.h"
#include "os/os_test_helper.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"
#include "support/child.h"
#include "support/files.h"

namespace {

class CallRecord : public testing::Test {
  protected:
    void SetUp() override {
        Folder = support::MakeTempFolder("quivet-call-");
        const std::string path = Folder + "/log";
        Log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(Log, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof a.sun_path);
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        ASSERT_EQ(bind(Log, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        setenv("QUIVET_SYSLOG_SOCKET", path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUIVET_SYSLOG_SOCKET");
        if (Log >= 0) close(Log);
        std::filesystem::remove_all(Folder);
    }

    // Runs body in a fresh run in the folder, with the form's write-out and the call's record as
    // the stop's steps; returns the lines the log got, each without its head, waiting for each at
    // most a bound that only catches a fault.
    std::vector<std::string> Run(const std::function<void()>& body, int status) {
        support::ChildResult r = support::RunInChild([&] {
            if (chdir(Folder.c_str()) != 0) _exit(201);
            run::ResetForTests();
            run::StartRun();
            form::ResetForm();
            run::SetActions(
                {.WriteOutFiles = form::WriteOutApplication, .RecordCall = door::RecordCall});
            door::OpenCallLog();
            body();
        });
        EXPECT_TRUE(r.Exited);
        EXPECT_EQ(status, r.Status) << r.Out;
        std::vector<std::string> lines;
        pollfd in{Log, POLLIN, 0};
        while (poll(&in, 1, lines.empty() ? 5000 : 0) > 0) {
            char buf[1024];
            ssize_t n = recv(Log, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::string line(buf, static_cast<size_t>(n));
            size_t head = line.find("]: ");
            lines.push_back(head == std::string::npos ? line : line.substr(head + 3));
        }
        return lines;
    }

    std::string Folder;
    int Log = -1;
};

// The end line without its seconds, which are the clock's.
std::string WithoutSeconds(const std::string& end) {
    size_t comma = end.rfind(", ");
    return comma == std::string::npos ? end : end.substr(0, comma);
}

int RefusedOpen(const char*, int, mode_t) {
    errno = EACCES;
    return -1;
}

TEST_F(CallRecord, EachStopEndsWithItsCauseAndTheFile) {
    struct Case {
        const char* Name;
        void (*Body)();
        int Status;
        const char* End;
    };
    const Case cases[] = {
        {"a refusal",
         [] {
             const char* parts[2] = {"drop file x: ", "has fewer than 11 lines"};
             int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);  // its line is not looked at here
             dup2(quiet, STDERR_FILENO);
             door::Refuse(parts, 2);
         },
         1, "end: status 1, drop file x: has fewer than 11 lines, no application file"},
        {"an answer that is no number",
         [] {
             support::WriteFile("keys", "4x\r\n");
             files::TextStream keys{};
             files::BindName(keys, "keys");
             files::OpenForReading(keys);
             form::FieldOfRow(6).Read(keys, form::Applicant);
             run::CheckIo(form::PlaceQuestionAnswer(6));
         },
         106,
         "end: status 106, Runtime error 106 at 0000:0206, an answer is not a whole number, no "
         "application file"},
        {"an advert that may not be read",
         [] {
             os::CallsForTests().Open = RefusedOpen;
             form::ShowAdvert();
         },
         13,
         "end: status 13, Runtime error 013 at 0000:0010, advert not readable, no application "
         "file"},
        {"a stop request once the file is made",
         [] {
             form::Applicant.Handle = {3, {'W', 'e', 'x'}};
             form::OpenApplicationFile(form::Applicant.Handle);
             form::WriteApplication(form::Applicant);
             raise(SIGTERM);
             run::ActOnStopRequest();
         },
         255,
         "end: status 255, hang-up, Ctrl-C or a stop signal, application \"Wex\" (SIZE bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> lines = Run(c.Body, c.Status);
        ASSERT_EQ(lines.size(), 1u) << "no start line before the call began";
        std::string want = c.End;
        size_t size = want.find("SIZE");
        if (size != std::string::npos) {
            struct stat st {};
            ASSERT_EQ(stat((Folder + "/Wex").c_str(), &st), 0);
            ASSERT_GT(st.st_size, 0);
            want.replace(size, 4, std::to_string(st.st_size));
        }
        EXPECT_EQ(WithoutSeconds(lines[0]), want);
    }
}

// Who called is taken as the call begins: what the environment says later does not count.
TEST_F(CallRecord, WhoCalledIsTakenAsTheCallBegins) {
    std::vector<std::string> lines = Run(
        [] {
            setenv("SSH_CLIENT", "192.0.2.7 52100 22", 1);
            door::BeginCall(-1);
            setenv("SSH_CLIENT", "198.51.100.1 1 22", 1);
            door::StartCall(0);
            run::StopRun(0);
        },
        0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("start: from 192.0.2.7 port 52100, ", 0), 0u) << lines[0];
    EXPECT_EQ(WithoutSeconds(lines[1]), "end: status 0, no application file");
}

// On a terminal the server names the caller: its -h HOST first (a telnet client may send
// variables of its own), then socat's, sshd's, REMOTE_HOST; only an address's or a host name's
// characters are kept, and a port only when it is one.
TEST_F(CallRecord, TheServerNamesTheCallerOnATerminal) {
    struct Case {
        const char* Name;
        std::vector<const char*> Args;
        std::vector<std::pair<const char*, const char*>> Env;
        const char* From;  // null: the start names nobody
    };
    const std::pair<const char*, const char*> ssh{"SSH_CLIENT", "192.0.2.7 52100 22"};
    const std::pair<const char*, const char*> socatAddr{"SOCAT_PEERADDR", "198.51.100.4"};
    const std::pair<const char*, const char*> socatPort{"SOCAT_PEERPORT", "40001"};
    const Case cases[] = {
        {"nobody", {}, {}, nullptr},
        {"telnetd's -h first", {"-h", "caller.example"}, {ssh, socatAddr, socatPort},
         "caller.example"},
        {"-hHOST", {"-hcaller.example", "-p"}, {}, "caller.example"},
        {"an option after -h is no host", {"-h", "-p"}, {ssh}, "192.0.2.7 port 52100"},
        {"socat before sshd", {}, {ssh, socatAddr, socatPort}, "198.51.100.4 port 40001"},
        {"socat's port only when a number", {}, {socatAddr, {"SOCAT_PEERPORT", "4x"}},
         "198.51.100.4"},
        {"sshd", {}, {ssh, {"REMOTE_HOST", "other.example"}}, "192.0.2.7 port 52100"},
        {"REMOTE_HOST", {}, {{"REMOTE_HOST", "other.example"}}, "other.example"},
        {"odd characters", {}, {{"REMOTE_HOST", "a\x1b[2J;b\"c"}}, "a??2J?b?c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> lines = Run(
            [&] {
                for (const char* name :
                     {"SSH_CLIENT", "SOCAT_PEERADDR", "SOCAT_PEERPORT", "REMOTE_HOST"})
                    unsetenv(name);
                for (auto [name, value] : c.Env) setenv(name, value, 1);
                std::vector<char*> argv{const_cast<char*>("quivet")};
                for (const char* a : c.Args) argv.push_back(const_cast<char*>(a));
                argv.push_back(nullptr);
                door::ReadOptions(static_cast<int>(argv.size()) - 1, argv.data());
                door::BeginCall(-1);
                door::StartCall(0);
                run::StopRun(0);
            },
            0);
        ASSERT_EQ(lines.size(), 2u);
        std::string want = c.From ? std::string("start: from ") + c.From + ", terminal "
                                  : std::string("start: terminal ");
        EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
    }
}

}  // namespace
