// An advert that comes slowly (a FIFO fed line by line, a file on a slow share) shows as it
// arrives: whatever has been read is on the screen before the next read waits. The wait for more
// of it still sees the caller's keys, so Ctrl-C ends the run there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pty/harness.h"

namespace {

using pty::Exit;
using pty::Session;

constexpr int Lines = 30;

std::string SlowLine(int i) {
    char line[48];
    snprintf(line, sizeof line, "Slow advert line %02d of %d", i, Lines);
    return line;
}

// The FIFO's writer is held open for the whole run, so the advert never ends.
class HeldFifo {
  public:
    explicit HeldFifo(const std::string& path) {
        if (mkfifo(path.c_str(), 0600) == 0) fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~HeldFifo() {
        if (fd_ >= 0) close(fd_);
    }
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;

    bool Open() const { return fd_ >= 0; }
    bool Write(const std::string& bytes) const {
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

  private:
    int fd_ = -1;
};

TEST(SlowAdvert, EachLineShowsAsItArrivesAndCtrlCEndsTheWaitForMore) {
    auto s = std::make_unique<Session>();
    HeldFifo fifo(s->PathOf("quivet.add"));
    ASSERT_TRUE(fifo.Open());
    ASSERT_TRUE(s->Start());
    for (int i = 1; i <= Lines; ++i) {
        const std::string line = SlowLine(i);
        ASSERT_TRUE(fifo.Write(line + "\r\n"));
        ASSERT_TRUE(s->WaitUntil([&] { return s->Find(line).second != 0; }))
            << "line " << i << " not on the screen\n"
            << s->Dump();
    }
    EXPECT_EQ(s->Find(pty::PausePrompt).second, 0) << s->Dump();

    // Nothing more comes, and the writer stays.
    s->Send("\x03");
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", still running" : "") << "\n"
                          << s->Dump();
    EXPECT_EQ(e.Code, 255);
    pty::ExpectTerminalHandedBack(*s);
}

}  // namespace
