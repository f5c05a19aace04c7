// The idle limit on a real terminal, at its shortest (-i 1): the notice at once (the call's end is
// a minute away), the end a minute on with why on the bottom row, the terminal given back, status
// 255. The rest of the limits' timings are on the stepped clock (unit/timing_test.cpp).
#include <gtest/gtest.h>

#include <chrono>

#include "pty/harness.h"

namespace {

TEST(IdleLimit, AMinuteWithoutAKeyEndsTheCall) {
    auto s = pty::WithAdvert(pty::SmallAdvert);
    ASSERT_TRUE(s->StartThrough({"/bin/sh", "-c", "exec \"$0\" -i 1"}));
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(s->WaitText(2, 25, "No key for a while: the call ends in one minute."))
        << s->Dump();
    pty::Exit e = s->WaitExit(pty::Millis{90000});
    auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 255);
    EXPECT_GE(took.count(), 59);
    EXPECT_TRUE(s->HasText(2, 25, "No key for too long: the call has ended.")) << s->Dump();
    pty::ExpectTerminalHandedBack(*s);
}

}  // namespace
