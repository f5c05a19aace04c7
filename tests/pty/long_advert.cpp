/*
 * Builds two large adverts and uses the first to catch the program while it waits for its
 * terminal. HoldInLongAdvert needs a running session whose quivet.add holds the text of
 * LongAdvert; it holds the output, then watches the file offset and the process state until the
 * program blocks. SignalAsOutputIsLetGo comes after it and lets the output go with the program
 * stopped, so that the signal is pending before it runs on.
 */
#include "pty/long_advert.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "pty/form_script.h"
#include "pty/session.h"

namespace pty {

std::string AdvertLine(int i) {
    char line[40];
    snprintf(line, sizeof line, "%07d QUiVET COURiERS want you", i);
    return line;
}

const std::string& LongAdvert() {
    static const std::string advert = [] {
        std::string a;
        // Each line is 7 digits, a blank, 24 characters of text and CR LF: 34 bytes, so 750000
        // lines make 25.5 million bytes.
        a.reserve(static_cast<size_t>(LongAdvertLines) * 34);
        for (int i = 1; i <= LongAdvertLines; ++i) a += AdvertLine(i) + "\r\n";
        return a;
    }();
    return advert;
}

bool BlockedInAdvert(const Session& s, size_t advertSize) {
    long at = s.FileOffset("quivet.add");
    return at >= 0 && static_cast<size_t>(at) < advertSize && s.ProcessState() == 'S';
}

::testing::AssertionResult HoldInLongAdvert(Session& s) {
    if (!s.WaitUntil([&] {
            return s.Find(LongAdvertText).second != 0 || s.Find(PausePrompt).second != 0;
        }))
        return ::testing::AssertionFailure() << "nothing of the advert drawn\n" << s.Dump();
    if (s.Find(PausePrompt).second != 0)
        return ::testing::AssertionFailure()
               << "the advert was drawn before the terminal showed any of it: make it longer\n"
               << s.Dump();
    if (!s.HoldOutput()) return ::testing::AssertionFailure() << "the output cannot be held";
    if (!s.WaitUntil([&] { return BlockedInAdvert(s, LongAdvert().size()); }))
        return ::testing::AssertionFailure()
               << "the advert was read to its end before its output was held: make it longer\n"
               << "state " << s.ProcessState() << ", advert at " << s.FileOffset("quivet.add")
               << "\n"
               << s.Dump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SignalAsOutputIsLetGo(Session& s, int signo) {
    s.Signal(SIGSTOP);
    // The stop has to be seen before the output is released, or the program could run on and leave
    // the place where it was held.
    if (!s.WaitUntil([&] { return s.ProcessState() == 'T'; }))
        return ::testing::AssertionFailure() << "not stopped: state " << s.ProcessState();
    if (!s.ReleaseOutput()) return ::testing::AssertionFailure() << "the output cannot be let go";
    s.Signal(signo);
    s.Signal(SIGCONT);  // both are taken before the program runs on
    return ::testing::AssertionSuccess();
}

bool WriteStallAdvert(const std::string& path) {
    static const std::string head = [] {
        std::string h(StallAdvertHead, ' ');
        uint32_t x = 1995;
        for (char& c : h) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // x % 0x30 is 0 to 0x2F, so the bytes run from 0xB0 to 0xDF; the fixed start value
            // makes the same head every time.
            c = static_cast<char>(0xB0 + x % 0x30);
        }
        return h;
    }();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure. ftruncate then extends the file without writing the rest.
    bool done = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                ftruncate(fd, StallAdvertSize) == 0;
    close(fd);
    return done;
}

}  // namespace pty
