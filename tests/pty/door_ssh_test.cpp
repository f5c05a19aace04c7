// A caller through OpenSSH's sshd: keys made for the test, the program as the ForceCommand, and
// ssh -tt in a terminal of the test's own; and the door guide's public login, an account with no
// password and no key, served as the guide sets it up.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pty/door.h"
#include "pty/log_reader.h"
#include "support/child.h"
#include "support/files.h"

namespace {

constexpr const char* Sshd = "/usr/sbin/sshd";
constexpr const char* Ssh = "/usr/bin/ssh";
constexpr const char* Keygen = "/usr/bin/ssh-keygen";
constexpr const char* Unshare = "/usr/bin/unshare";

bool RunTool(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    support::ChildResult r = support::RunInChild([&] { execv(args[0], args.data()); });
    return r.Exited && r.Status == 0;
}

class SshDoor : public door::DoorTest {
  protected:
    void SetUp() override {
        for (auto [path, package] : {std::pair{Sshd, "openssh-server"},
                                     {Ssh, "openssh-client"},
                                     {Keygen, "openssh-client"}})
            if (std::string why = door::Missing(path, package); !why.empty()) GTEST_SKIP() << why;
        const passwd* pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        User = pw->pw_name;
        // As root, sshd wants its privilege separation folder; Debian makes it at boot only.
        if (getuid() == 0) mkdir("/run/sshd", 0755);
    }

    // sshd on a free port with keys made now. As root it may log in only the test's own user
    // (root), by key; as any other user it can only log in that user. The folders are the
    // test's own (0700) but live under /tmp, which StrictModes refuses for the keys file; so
    // StrictModes is off, and AuthorizedKeysFile names the one file the test wrote.
    ::testing::AssertionResult Serve() {
        if (!RunTool({Keygen, "-q", "-t", "ed25519", "-N", "", "-f", Dir + "/host_key"}) ||
            !RunTool({Keygen, "-q", "-t", "ed25519", "-N", "", "-f", Dir + "/user_key"}))
            return ::testing::AssertionFailure() << "ssh-keygen failed";
        support::WriteFile(Dir + "/authorized_keys", support::ReadFile(Dir + "/user_key.pub"));
        return DoorTest::Serve([&](int port) {
            KnownHost(port);
            support::WriteFile(Dir + "/sshd_config", "Port " + std::to_string(port) +
                                                         "\nListenAddress 127.0.0.1\n"
                                                         "HostKey " +
                                                         Dir +
                                                         "/host_key\n"
                                                         "PidFile " +
                                                         Dir +
                                                         "/sshd.pid\n"
                                                         "AuthorizedKeysFile " +
                                                         Dir +
                                                         "/authorized_keys\n"
                                                         "AllowUsers " +
                                                         User +
                                                         "\n"
                                                         "PubkeyAuthentication yes\n"
                                                         "PasswordAuthentication no\n"
                                                         "KbdInteractiveAuthentication no\n"
                                                         "PermitRootLogin prohibit-password\n"
                                                         "UsePAM no\n"
                                                         "StrictModes no\n"
                                                         "PermitTTY yes\n"
                                                         "AllowTcpForwarding no\n"
                                                         "AllowAgentForwarding no\n"
                                                         "X11Forwarding no\n"
                                                         "PrintMotd no\n"
                                                         "PrintLastLog no\n"
                                                         "ForceCommand cd " +
                                                         Work + " && " + LogTo() +
                                                         "exec " DOOR_STATUS " " + StatusFile() +
                                                         " " QUIVET_BINARY "\n");
            return std::vector<std::string>{Sshd, "-D", "-e", "-f", Dir + "/sshd_config"};
        });
    }

    // sshd gives the program an environment of its own: the log's socket goes in the command.
    static std::string LogTo() {
        const char* path = getenv("QUIVET_SYSLOG_SOCKET");
        return path ? std::string("QUIVET_SYSLOG_SOCKET=") + path + " " : "";
    }

    // The host key the caller trusts, for the server on `port`.
    void KnownHost(int port) {
        support::WriteFile(Dir + "/known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " +
                                                     support::ReadFile(Dir + "/host_key.pub"));
    }

    // ssh -tt in the session's terminal, with `how` to log in; the destination is the session's
    // last argument.
    bool Dial(pty::Session& s, std::vector<std::string> how, const std::string& user) {
        std::vector<std::string> argv{Ssh,  "-tt",
                                      "-F", "/dev/null",
                                      "-p", std::to_string(Port),
                                      "-o", "UserKnownHostsFile=" + Dir + "/known_hosts",
                                      "-o", "GlobalKnownHostsFile=/dev/null",
                                      "-o", "StrictHostKeyChecking=yes",
                                      "-o", "BatchMode=yes",
                                      "-o", "LogLevel=ERROR"};
        argv.insert(argv.end(), how.begin(), how.end());
        return s.StartThrough(argv, user + "@127.0.0.1");
    }
    bool Dial(pty::Session& s) {
        return Dial(s, {"-i", Dir + "/user_key", "-o", "IdentitiesOnly=yes"}, User);
    }

    std::string User;
};

TEST_F(SshDoor, CallerCompletesARun) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s));
    ASSERT_TRUE(door::CompletesARun(*s, StatusFile())) << support::ReadFile(Dir + "/server.log");
}

// sshd names the caller in SSH_CLIENT: the start line has its address and port.
TEST_F(SshDoor, TheStartNamesTheCaller) {
    const char* path = getenv("QUIVET_SYSLOG_SOCKET");
    ASSERT_NE(path, nullptr);
    pty::LogReader log(path);
    ASSERT_GE(log.Fd, 0);
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s));
    std::vector<std::string> lines = log.Lines(1, 10000);
    ASSERT_EQ(lines.size(), 1u) << support::ReadFile(Dir + "/server.log");
    static const std::regex start(
        R"(^<14>quivet\[\d+\]: start: from 127\.0\.0\.1 port \d+, terminal )");
    EXPECT_TRUE(std::regex_search(lines[0], start)) << lines[0];
    s->HangUp();
    EXPECT_EQ(door::WaitStatus(StatusFile()), "exit 255\n");
}

TEST_F(SshDoor, HangUpInAQuestionLeavesNothing) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s));
    auto r = door::HangsUpInAQuestion(*s, StatusFile());
    EXPECT_TRUE(r) << support::ReadFile(Dir + "/server.log");
    std::printf("sshd hang-up: %s\n", r.message());
}

// The door guide's public login, as a sysop sets it up on Debian: the account apply made with the
// guide's own lines (its shell the example apply-shell.sh, its password empty), the example
// sshd_config.d-quivet-public.conf as the one drop-in of Debian's own sshd_config, and Debian's
// PAM stack. It is made in a mount namespace of the test's own (tests/door/public_sshd.sh), so
// the machine's accounts are never touched: root only.
class SshPublicDoor : public SshDoor {
  protected:
    void SetUp() override {
        SshDoor::SetUp();
        if (IsSkipped()) return;
        if (getuid() != 0)
            GTEST_SKIP() << "the public login test makes accounts in a mount namespace of its "
                            "own: run it as root";
        for (auto [path, package] : {std::pair{Unshare, "util-linux"},
                                     {"/usr/sbin/useradd", "passwd"},
                                     {"/usr/bin/passwd", "passwd"}})
            if (std::string why = door::Missing(path, package); !why.empty()) GTEST_SKIP() << why;
        if (!RunTool({Unshare, "--mount", "--propagation", "private", "/bin/true"}))
            GTEST_SKIP() << "no mount namespace of the test's own here (unshare --mount needs "
                            "CAP_SYS_ADMIN)";
    }

    ::testing::AssertionResult Serve() {
        if (!RunTool({Keygen, "-q", "-t", "ed25519", "-N", "", "-f", Dir + "/host_key"}))
            return ::testing::AssertionFailure() << "ssh-keygen failed";
        return DoorTest::Serve([&](int port) {
            KnownHost(port);
            return std::vector<std::string>{Unshare,
                                            "--mount",
                                            "--propagation",
                                            "private",
                                            "/bin/bash",
                                            DOOR_PUBLIC_SSHD,
                                            QUIVET_SOURCE_DIR,
                                            Dir,
                                            Work,
                                            std::to_string(port),
                                            DOOR_STATUS,
                                            QUIVET_BINARY};
        });
    }

    // A caller with no key and no password: only the "none" method is left to the client.
    bool Dial(pty::Session& s, const std::string& user) {
        return SshDoor::Dial(s,
                             {"-o", "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no",
                              "-o", "KbdInteractiveAuthentication=no"},
                             user);
    }
};

TEST_F(SshPublicDoor, CallerWithNoKeyNorPasswordCompletesARun) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s, "apply"));
    ASSERT_TRUE(door::CompletesARun(*s, StatusFile())) << support::ReadFile(Dir + "/server.log");
}

// An empty password opens no other account: the example permits it inside its Match block only.
TEST_F(SshPublicDoor, OtherAccountWithNoPasswordIsRefused) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s, "nopass"));
    pty::Exit e = s->WaitExit();
    EXPECT_TRUE(e.Exited && e.Code == 255) << s->Dump();
    EXPECT_NE(s->Dump().find("nopass@127.0.0.1: Permission denied"), std::string::npos)
        << s->Dump();
    EXPECT_FALSE(std::filesystem::exists(StatusFile())) << "the program ran";
}

}  // namespace
