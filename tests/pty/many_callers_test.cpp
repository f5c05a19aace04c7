// Three hundred callers at once on the form's own socket under systemd-socket-activate: every
// application file byte for byte, every call sent its credits (pty/many_callers.h). A sanitizer
// build's forms take ten times the memory each: a hundred of them there.
#include <gtest/gtest.h>

#include "pty/many_callers.h"
#include "pty/process.h"
#include "support/files.h"

namespace {

TEST(ManyCallers, ThreeHundredAtOnceEachByteExact) {
    const int count = pty::Sanitized ? 100 : 300;
    pty::ManyCallers r = pty::CallAtOnce(count, support::ReadFile(QUIVET_SAMPLE_ADVERT));
    if (!r.Ran) GTEST_SKIP() << r.Why;
    EXPECT_EQ(r.Connected, count);
    EXPECT_EQ(r.Exact, count);
    EXPECT_EQ(r.Credits, count);
    EXPECT_EQ(r.Rss.size(), static_cast<size_t>(count)) << "forms measured at the prompt";
}

}  // namespace
