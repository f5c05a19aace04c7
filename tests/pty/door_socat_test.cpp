// A caller through socat's pty: a raw TCP connection, no telnet, the program on a pty of its own.
#include <gtest/gtest.h>

#include <string>

#include "pty/door.h"

namespace {

constexpr const char* Socat = "/usr/bin/socat";

class SocatDoor : public door::DoorTest, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        if (std::string why = door::Missing(Socat, "socat"); !why.empty()) GTEST_SKIP() << why;
    }
    // One program per connection, in its folder, through door_status.
    ::testing::AssertionResult Serve() {
        return DoorTest::Serve(
            [&](int port) {
                return std::vector<std::string>{
                    Socat, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                    "EXEC:" DOOR_STATUS " " + StatusFile() +
                        " " QUIVET_BINARY ",pty,setsid,ctty,rawer"};
            },
            Work);
    }
};

// The caller's Enter as LF (nc, socat -) or as CR.
TEST_P(SocatDoor, CallerCompletesARun) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s, GetParam()));
    ASSERT_TRUE(door::CompletesARun(*s, StatusFile()));
}

TEST_P(SocatDoor, HangUpInAQuestionLeavesNothing) {
    auto s = Caller();
    ASSERT_TRUE(Serve());
    ASSERT_TRUE(Dial(*s, GetParam()));
    auto r = door::HangsUpInAQuestion(*s, StatusFile());
    EXPECT_TRUE(r);
    std::printf("socat hang-up: %s\n", r.message());
}

INSTANTIATE_TEST_SUITE_P(Enter, SocatDoor, ::testing::Values("lf", "cr"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
