// The stream operations: binding, opening, closing, taking and putting bytes, on files in a
// temporary folder and on in-memory streams whose routines the tests supply.
#include "os/os_test_helper.h"
#include "files/text_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/disk.h"
#include "files/disk_test_helper.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"
#include "support/files.h"
#include "unit/stream_fixture.h"

namespace {

using namespace files;

int Reads, Writes, Closes;
ssize_t CountingRead(int fd, void* buf, size_t n) {
    ++Reads;
    return read(fd, buf, n);
}
ssize_t CountingWrite(int fd, const void* buf, size_t n) {
    ++Writes;
    return write(fd, buf, n);
}
int CountingClose(int fd) {
    ++Closes;
    return close(fd);
}

class StreamTest : public StreamFixture {
  protected:
    void SetUp() override {
        run::ResetForTests();
        os::ResetCalls();
        ResetDiskForTests();
        os::CallsForTests().Read = CountingRead;
        os::CallsForTests().Write = CountingWrite;
        os::CallsForTests().Close = CountingClose;
        Reads = Writes = Closes = 0;
        // Names are resolved beneath the current folder: work from /tmp, with names relative to it
        // that stay well inside a bound name's 79 characters.
        ASSERT_EQ(chdir("/tmp"), 0);
        char pattern[] = "quivet-stream-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Dir = pattern;
    }
    void TearDown() override {
        CloseIfOpen();
        os::ResetCalls();
        ResetDiskForTests();
        run::ResetForTests();
        std::filesystem::remove_all(Dir);
    }

    std::string PathOf(const char* name) const { return Dir + "/" + name; }
    static long SizeOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
    }
    // A fresh file holding `bytes`, open for reading, with the read count at 0.
    void OpenHolding(const std::string& bytes) {
        Reads = 0;
        const std::string path = PathOf("advert");
        support::WriteFile(path, bytes);
        Bind(path);
        OpenForReading(s);
    }

    std::string Dir;
};

std::string Pattern(int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += char('A' + i % 26);
    return bytes;
}

TEST_F(StreamTest, BytesReachTheFileOnlyInFullBuffersAndAtTheClose) {
    const std::string path = PathOf("out.txt");
    Bind(path);
    CreateForWriting(s);
    ASSERT_EQ(run::IoStatus(), 0);
    Put(Pattern(127));
    EXPECT_EQ(SizeOf(path), 0);
    EXPECT_EQ(Writes, 0);
    WriteChar(s, 'z');
    EXPECT_EQ(SizeOf(path), 128);
    EXPECT_EQ(Writes, 1);
    EXPECT_EQ(s.Position, 0);
    CloseStream(s);
    EXPECT_EQ(Writes, 1);
    EXPECT_EQ(support::ReadFile(path), Pattern(127) + "z");
    EXPECT_EQ(s.Mode, StreamMode::Closed);
    EXPECT_EQ(run::IoStatus(), 0);
}

TEST_F(StreamTest, OneWritePerStartedBufferForAnyLength) {
    for (int n : {0, 1, 127, 128, 129, 255, 256, 300, 1000}) {
        SCOPED_TRACE(n);
        Writes = 0;
        const std::string path = PathOf(("n" + std::to_string(n)).c_str());
        Bind(path);
        CreateForWriting(s);
        // Items of 50 bytes, so buffers fill in the middle of an item.
        const std::string bytes = Pattern(n);
        for (int at = 0; at < n; at += 50) Put(bytes.substr(at, 50));
        CloseStream(s);
        EXPECT_EQ(Writes, (n + BufferSize - 1) / BufferSize);
        EXPECT_EQ(support::ReadFile(path), bytes);
        EXPECT_EQ(run::IoStatus(), 0);
    }
}

TEST_F(StreamTest, CreateForWritingEmptiesAnExistingFileAtOnce) {
    const std::string path = PathOf("old.txt");
    support::WriteFile(path, "what was there before");
    Bind(path);
    CreateForWriting(s);
    EXPECT_EQ(s.Mode, StreamMode::Writing);
    EXPECT_EQ(SizeOf(path), 0);
}

TEST_F(StreamTest, TakingStopsAtTheFirstCtrlZOrThePhysicalEnd) {
    struct Case {
        const char* Name;
        std::string File;
        std::string Taken;
        int Reads;
    };
    const Case cases[] = {
        {"empty", "", "", 1},
        {"Ctrl-Z first", "\x1A" + Pattern(300), "", 1},
        {"Ctrl-Z inside", std::string("ab\x1A") + "cd", "ab", 1},
        {"exactly 128", Pattern(128), Pattern(128), 2},
        {"300 bytes", Pattern(300), Pattern(300), 4},
        {"Ctrl-Z after a refill", Pattern(130) + "\x1A" + "tail", Pattern(130), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenHolding(c.File);
        ASSERT_EQ(s.Mode, StreamMode::Reading);
        EXPECT_EQ(TakeUntilEnd(), c.Taken);
        EXPECT_EQ(Reads, c.Reads);
        // The end stays the end. At a Ctrl-Z nothing further is read; at the physical end
        // each question asks the file again.
        const bool atMark = s.Position < s.End;
        EXPECT_TRUE(AtEnd(s));
        EXPECT_TRUE(AtEnd(s));
        EXPECT_EQ(Reads, c.Reads + (atMark ? 0 : 2));
        EXPECT_EQ(run::IoStatus(), 0);
        CloseStream(s);
    }
}

TEST_F(StreamTest, ReadCharTakesEveryByteAndAnswersCtrlZAtThePhysicalEnd) {
    OpenHolding(std::string("a\r\n\x1A\0b", 6));
    std::string taken;
    for (int i = 0; i < 6; ++i) taken += char(ReadChar(s));
    EXPECT_EQ(taken, std::string("a\r\n\x1A\0b", 6));
    EXPECT_EQ(ReadChar(s), CtrlZ);
    EXPECT_EQ(ReadChar(s), CtrlZ);
    EXPECT_EQ(run::IoStatus(), 0);
}

TEST_F(StreamTest, PeekByteLooksWithoutTaking) {
    OpenHolding("xy");
    EXPECT_EQ(PeekByte(s), 'x');
    EXPECT_EQ(PeekByte(s), 'x');
    SkipByte(s);
    EXPECT_EQ(PeekByte(s), 'y');
    SkipByte(s);
    EXPECT_EQ(PeekByte(s), -1);
    EXPECT_EQ(run::IoStatus(), 0);
}

TEST_F(StreamTest, ReadWaitingTakesWhatTheBufferHoldsUpToACtrlZ) {
    struct Case {
        const char* Name;
        std::string File;
        int Capacity;
        std::vector<int> Runs;  // what each ReadWaiting after a false AtEnd took
        int Reads;
    };
    const Case cases[] = {
        {"a buffer at a time", Pattern(300), BufferSize, {128, 128, 44}, 4},
        {"the capacity cuts a buffer", Pattern(100), 30, {30, 30, 30, 10}, 2},
        {"Ctrl-Z inside", std::string("ab\x1A") + "cd", BufferSize, {2}, 1},
        {"Ctrl-Z after a refill", Pattern(130) + "\x1A" + "tail", BufferSize, {128, 2}, 2},
        {"Ctrl-Z first", "\x1A" + Pattern(10), BufferSize, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenHolding(c.File);
        // Nothing is waiting before the first AtEnd, and ReadWaiting never refills.
        uint8_t out[BufferSize];
        EXPECT_EQ(ReadWaiting(s, out, c.Capacity), 0);
        EXPECT_EQ(Reads, 0);
        std::string taken;
        std::vector<int> runs;
        while (!AtEnd(s)) {
            int n = ReadWaiting(s, out, c.Capacity);
            runs.push_back(n);
            taken.append(reinterpret_cast<const char*>(out), size_t(n));
        }
        EXPECT_EQ(runs, c.Runs);
        EXPECT_EQ(taken, c.File.substr(0, c.File.find('\x1A')));
        EXPECT_EQ(Reads, c.Reads);
        EXPECT_EQ(ReadWaiting(s, out, c.Capacity), 0);  // at the end, Ctrl-Z or physical
        EXPECT_EQ(run::IoStatus(), 0);
        CloseStream(s);
    }

    uint8_t out[BufferSize];
    run::SetIoStatus(9);
    EXPECT_EQ(ReadWaiting(s, out, BufferSize), 0);
    EXPECT_EQ(run::IoStatus(), 9);
    run::ResetForTests();
    EXPECT_EQ(ReadWaiting(s, out, BufferSize), 0);  // closed: not open for reading
    EXPECT_EQ(run::IoStatus(), NotOpenForReading);
}

// Each answers what the operation answers, or 0 for an operation that answers nothing.
int Open(TextStream& t) {
    OpenForReading(t);
    return 0;
}
int Create(TextStream& t) {
    CreateForWriting(t);
    return 0;
}
int Close(TextStream& t) {
    CloseStream(t);
    return 0;
}
int Read(TextStream& t) {
    return ReadChar(t);
}
int End(TextStream& t) {
    return AtEnd(t);
}
int Peek(TextStream& t) {
    return PeekByte(t);
}
int PutChar(TextStream& t) {
    WriteChar(t, 'x');
    return 0;
}
int PutText(TextStream& t) {
    WriteText(t, "x");
    return 0;
}
int PutNumber(TextStream& t) {
    WriteNumber(t, 1);
    return 0;
}
int PutLineEnd(TextStream& t) {
    EndLine(t);
    return 0;
}

TEST_F(StreamTest, OperationsInTheWrongModeSetTheirCodes) {
    struct Case {
        const char* Name;
        StreamMode From;
        int (*Op)(TextStream&);
        int Result;
        uint16_t Status;
    };
    const Case cases[] = {
        {"open unbound", StreamMode::Unbound, Open, 0, StreamNotBound},
        {"create unbound", StreamMode::Unbound, Create, 0, StreamNotBound},
        {"close unbound", StreamMode::Unbound, Close, 0, StreamNotOpen},
        {"close closed", StreamMode::Closed, Close, 0, StreamNotOpen},
        {"read closed", StreamMode::Closed, Read, CtrlZ, NotOpenForReading},
        {"at end writing", StreamMode::Writing, End, 1, NotOpenForReading},
        {"peek unbound", StreamMode::Unbound, Peek, -1, NotOpenForReading},
        {"char reading", StreamMode::Reading, PutChar, 0, NotOpenForWriting},
        {"text closed", StreamMode::Closed, PutText, 0, NotOpenForWriting},
        {"number unbound", StreamMode::Unbound, PutNumber, 0, NotOpenForWriting},
        {"line end reading", StreamMode::Reading, PutLineEnd, 0, NotOpenForWriting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        run::ResetForTests();
        TextStream t{};
        if (c.From != StreamMode::Unbound) BindName(t, "unused");
        t.Mode = c.From;  // no file behind it: none of these may reach one
        EXPECT_EQ(c.Op(t), c.Result);
        EXPECT_EQ(run::IoStatus(), c.Status);
        EXPECT_EQ(t.Mode, c.From);
        EXPECT_EQ(t.Position, 0);
    }
}

TEST_F(StreamTest, WhileIoStatusIsSetOnlyBindOpenAndCloseRun) {
    const std::string in = PathOf("in"), out = PathOf("out");
    support::WriteFile(in, "data");
    support::WriteFile(out, "old");
    run::SetIoStatus(7);

    Bind(out);
    CreateForWriting(s);
    EXPECT_EQ(s.Mode, StreamMode::Writing);
    EXPECT_EQ(SizeOf(out), 0);
    Put("text");
    WriteNumber(s, 5, 3);
    EndLine(s);
    EXPECT_EQ(s.Position, 0);
    CloseStream(s);
    EXPECT_EQ(s.Mode, StreamMode::Closed);
    EXPECT_EQ(Writes, 0);

    Bind(in);
    OpenForReading(s);
    EXPECT_EQ(s.Mode, StreamMode::Reading);
    EXPECT_TRUE(AtEnd(s));
    EXPECT_EQ(ReadChar(s), CtrlZ);
    EXPECT_EQ(Reads, 0);
    EXPECT_EQ(run::IoStatus(), 7);

    // A later failure replaces the number.
    CloseStream(s);
    CloseStream(s);
    EXPECT_EQ(run::IoStatus(), StreamNotOpen);
}

// In-memory streams: Buffer[0, Position) is what the operation put.
std::string Held(const TextStream& t) {
    return std::string(reinterpret_cast<const char*>(t.Buffer), t.Position);
}

TEST(StreamPut, NumbersAndWidths) {
    struct Case {
        const char* Name;
        void (*Op)(TextStream&);
        const char* Expected;
    };
    const Case cases[] = {
        {"zero", [](TextStream& t) { WriteNumber(t, 0); }, "0"},
        {"negative", [](TextStream& t) { WriteNumber(t, -5); }, "-5"},
        {"most negative", [](TextStream& t) { WriteNumber(t, INT32_MIN); }, "-2147483648"},
        {"most positive", [](TextStream& t) { WriteNumber(t, INT32_MAX); }, "2147483647"},
        {"width 5", [](TextStream& t) { WriteNumber(t, 42, 5); }, "   42"},
        {"width 1", [](TextStream& t) { WriteNumber(t, 42, 1); }, "42"},
        {"sign counts", [](TextStream& t) { WriteNumber(t, -5, 3); }, " -5"},
        {"negative width", [](TextStream& t) { WriteNumber(t, 42, -3); }, "42"},
        {"char width 3", [](TextStream& t) { WriteChar(t, 'x', 3); }, "  x"},
        {"char width 0", [](TextStream& t) { WriteChar(t, 'x'); }, "x"},
        {"text below width", [](TextStream& t) { WriteText(t, "hello", 3); }, "hello"},
        {"text width 4", [](TextStream& t) { WriteText(t, "ab", 4); }, "  ab"},
        {"empty text width 2", [](TextStream& t) { WriteText(t, "", 2); }, "  "},
        {"short string",
         [](TextStream& t) {
             ShortString<5> text{3, {'a', 'b', 'c'}};
             WriteText(t, text, 4);
         },
         " abc"},
        {"line end", [](TextStream& t) { EndLine(t); }, "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        run::ResetForTests();
        TextStream t{};
        t.Mode = StreamMode::Writing;
        c.Op(t);
        EXPECT_EQ(Held(t), c.Expected);
        EXPECT_EQ(run::IoStatus(), 0);
    }
}

int HandOvers, Flushes;
std::string HandedOver;
uint16_t Collect(TextStream& t) {
    ++HandOvers;
    HandedOver += Held(t);
    t.Position = 0;
    return 0;
}
uint16_t Refuse(TextStream& t) {
    ++HandOvers;
    t.Position = 0;
    return 28;
}
uint16_t CountFlush(TextStream& t) {
    ++Flushes;
    return Collect(t);
}

class MemoryStream : public ::testing::Test {
  protected:
    void SetUp() override {
        run::ResetForTests();
        HandOvers = Flushes = 0;
        HandedOver.clear();
        t.Mode = StreamMode::Writing;
        t.BufferRoutine = Collect;
    }
    void TearDown() override { run::ResetForTests(); }
    TextStream t{};
};

TEST_F(MemoryStream, BlanksFillBuffersLikeAnyOtherByte) {
    WriteText(t, "x", 300);
    EXPECT_EQ(HandOvers, 2);
    // Built up in place: gcc 12 at -O3 takes a concatenation of temporaries here for an overflow.
    std::string expected(299, ' ');
    expected += 'x';
    EXPECT_EQ(HandedOver + Held(t), expected);
}

TEST_F(MemoryStream, AFailedHandOverEndsThePutAndEveryLaterOne) {
    t.BufferRoutine = Refuse;
    t.FlushRoutine = CountFlush;
    WriteText(t, "x", 1000);
    EXPECT_EQ(HandOvers, 1);
    EXPECT_EQ(run::IoStatus(), 28);
    EXPECT_EQ(t.Position, 0);
    WriteChar(t, 'y');
    EndLine(t);
    EndReadWrite(t);
    EXPECT_EQ(t.Position, 0);
    EXPECT_EQ(HandOvers, 1);
    EXPECT_EQ(Flushes, 0);
    EXPECT_EQ(t.Mode, StreamMode::Writing);
}

TEST_F(MemoryStream, AFlushRoutineRunsAtEachLineEndAndEachEndReadWrite) {
    WriteText(t, "ab");
    EndReadWrite(t);
    EXPECT_EQ(Flushes, 0);  // no flush routine: nothing happens

    t.FlushRoutine = CountFlush;
    WriteText(t, "cd");
    EXPECT_EQ(Flushes, 0);
    EndLine(t);
    EXPECT_EQ(Flushes, 1);
    WriteChar(t, 'e');
    EndReadWrite(t);
    EXPECT_EQ(Flushes, 2);
    EXPECT_EQ(HandedOver, "abcd\r\ne");

    run::SetIoStatus(9);
    EndReadWrite(t);
    EndLine(t);
    EXPECT_EQ(Flushes, 2);
}

TEST_F(StreamTest, BindNameKeepsTheFirst79BytesUpToANul) {
    const std::string hundred(100, 'n');
    BindName(s, hundred.c_str());
    EXPECT_EQ(s.Name.Length, NameCapacity);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.Name.Chars), s.Name.Length),
              hundred.substr(0, 79));

    const uint8_t withNul[] = {'a', 'b', 0, 'c'};
    BindName(s, withNul, 4);
    EXPECT_EQ(s.Name.Length, 2);
    EXPECT_EQ(s.Name.Chars[1], 'b');

    ShortString<35> handle{3, {'J', 0x94, 'g'}};
    BindName(s, handle);
    EXPECT_EQ(s.Name.Length, 3);
    EXPECT_EQ(s.Name.Chars[1], 0x94);

    BindName(s, "");
    EXPECT_EQ(s.Name.Length, 0);
}

TEST_F(StreamTest, BindNameStartsAFreshClosedStreamAndLeavesIoStatusAlone) {
    s.Mode = StreamMode::Unbound;
    s.Position = 5;
    s.End = 9;
    s.FlushRoutine = [](TextStream&) -> uint16_t { return 1; };
    run::SetIoStatus(7);
    BindName(s, "name");
    EXPECT_EQ(s.Mode, StreamMode::Closed);
    EXPECT_EQ(s.Fd, 0);
    EXPECT_EQ(s.Position, 0);
    EXPECT_EQ(s.End, 0);
    EXPECT_EQ(s.OpenRoutine, &DiskOpenRoutine);
    EXPECT_EQ(s.BufferRoutine, nullptr);
    EXPECT_EQ(s.FlushRoutine, nullptr);
    EXPECT_EQ(s.CloseRoutine, nullptr);
    EXPECT_EQ(run::IoStatus(), 7);
}

TEST_F(StreamTest, BindNameWritesOutAndClosesAFileStillOpen) {
    const std::string first = PathOf("first");
    Bind(first);
    CreateForWriting(s);
    Put("kept");
    Bind(PathOf("second"));
    EXPECT_EQ(support::ReadFile(first), "kept");
    EXPECT_EQ(Closes, 1);
    EXPECT_EQ(s.Mode, StreamMode::Closed);
    EXPECT_EQ(run::IoStatus(), 0);

    support::WriteFile(first, "read me");
    Bind(first);
    OpenForReading(s);
    EXPECT_EQ(ReadChar(s), 'r');
    const int fd = s.Fd;
    Bind(PathOf("second"));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(Closes, 2);
}

TEST_F(StreamTest, BindNameIgnoresAFailureOfTheCloseItRuns) {
    Bind(PathOf("full"));
    CreateForWriting(s);
    Put("lost");
    os::CallsForTests().Write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    Bind(PathOf("next"));
    EXPECT_EQ(run::IoStatus(), 0);
    EXPECT_EQ(s.Mode, StreamMode::Closed);
    EXPECT_EQ(Closes, 1);
}

TEST_F(StreamTest, OpeningAnOpenStreamClosesItFirst) {
    const std::string path = PathOf("both");
    Bind(path);
    CreateForWriting(s);
    Put("hello");
    OpenForReading(s);
    EXPECT_EQ(Closes, 1);
    EXPECT_EQ(s.Mode, StreamMode::Reading);
    EXPECT_EQ(TakeUntilEnd(), "hello");

    CreateForWriting(s);
    EXPECT_EQ(Closes, 2);
    EXPECT_EQ(s.Mode, StreamMode::Writing);
    EXPECT_EQ(SizeOf(path), 0);
    EXPECT_EQ(run::IoStatus(), 0);
}

TEST_F(StreamTest, AFailedOpenLeavesTheStreamClosed) {
    Bind(PathOf("missing"));
    OpenForReading(s);
    EXPECT_EQ(run::IoStatus(), ENOENT);
    EXPECT_EQ(s.Mode, StreamMode::Closed);
    EXPECT_TRUE(AtEnd(s));  // IoStatus is set: nothing is taken
    EXPECT_EQ(run::IoStatus(), ENOENT);
}

// A read may return fewer bytes than were asked for.
size_t ReadLimit;
ssize_t ShortRead(int fd, void* buf, size_t n) {
    ++Reads;
    return read(fd, buf, std::min(n, ReadLimit));
}

// A Ctrl-Z that is the last byte one read returned ends the text like any other, whether the
// file goes on behind it or not: both ways of taking stop there.
TEST_F(StreamTest, ACtrlZLastInWhatAReadReturnedEndsTheText) {
    struct Case {
        const char* Name;
        std::string File;
        size_t Limit;  // the most one read returns
    };
    const Case cases[] = {
        {"a short read", std::string("abc\x1A") + "def", 4},
        {"a whole buffer", Pattern(127) + "\x1A" + "tail", BufferSize},
        {"the file's last byte", "abc\x1A", BufferSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ReadLimit = c.Limit;
        os::CallsForTests().Read = ShortRead;
        const std::string text = c.File.substr(0, c.File.find('\x1A'));
        OpenHolding(c.File);
        std::string taken;
        uint8_t out[BufferSize];
        while (!AtEnd(s)) {
            int n = ReadWaiting(s, out, BufferSize);
            taken.append(reinterpret_cast<const char*>(out), size_t(n));
        }
        EXPECT_EQ(taken, text);
        EXPECT_EQ(Reads, 1);
        CloseStream(s);
        OpenHolding(c.File);
        EXPECT_EQ(TakeUntilEnd(), text);
        EXPECT_EQ(Reads, 1);
        EXPECT_EQ(run::IoStatus(), 0);
        CloseStream(s);
    }
}

}  // namespace
