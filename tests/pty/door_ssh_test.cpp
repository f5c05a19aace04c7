// A caller through OpenSSH's sshd: keys made for the test, the program as the ForceCommand, and
// ssh -tt in a terminal of the test's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pty/door.h"
#include "support/child.h"
#include "support/files.h"

namespace {

constexpr const char* Sshd = "/usr/sbin/sshd";
constexpr const char* Ssh = "/usr/bin/ssh";
constexpr const char* Keygen = "/usr/bin/ssh-keygen";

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
            support::WriteFile(Dir + "/known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " +
                                                         support::ReadFile(Dir + "/host_key.pub"));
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
                                                         Work + " && exec " DOOR_STATUS " " +
                                                         StatusFile() + " " QUIVET_BINARY "\n");
            return std::vector<std::string>{Sshd, "-D", "-e", "-f", Dir + "/sshd_config"};
        });
    }

    // ssh -tt in the session's terminal; the destination is the session's last argument.
    bool Dial(pty::Session& s) {
        return s.StartThrough({Ssh,  "-tt",
                               "-F", "/dev/null",
                               "-p", std::to_string(Port),
                               "-i", Dir + "/user_key",
                               "-o", "IdentitiesOnly=yes",
                               "-o", "UserKnownHostsFile=" + Dir + "/known_hosts",
                               "-o", "GlobalKnownHostsFile=/dev/null",
                               "-o", "StrictHostKeyChecking=yes",
                               "-o", "BatchMode=yes",
                               "-o", "LogLevel=ERROR"},
                              User + "@127.0.0.1");
    }

    std::string User;
};

TEST_F(SshDoor, CallerCompletesARun) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s));
    ASSERT_TRUE(door::CompletesARun(*s, StatusFile())) << support::ReadFile(Dir + "/server.log");
}

TEST_F(SshDoor, HangUpInAQuestionLeavesNothing) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s));
    auto r = door::HangsUpInAQuestion(*s, StatusFile());
    EXPECT_TRUE(r) << support::ReadFile(Dir + "/server.log");
    std::printf("sshd hang-up: %s\n", r.message());
}

}  // namespace
