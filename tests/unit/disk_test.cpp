// The disk-file routines over POSIX: what the operating system is asked, what each refusal
// becomes, the standard handles and character devices. The system calls go through fakes that
// count them and can be told to fail.
#include "os/os_test_helper.h"
#include "files/disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "files/disk_test_helper.h"
#include "files/text_stream.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"
#include "support/files.h"
#include "unit/stream_fixture.h"

namespace {

using namespace files;

enum class Call { None, Open, Read, Write, ShortWrite, Close, Fstat, SetFlags, Truncate, Lock };

struct Fakes {
    Call Fail;  // this call refuses with FailErrno ...
    int FailErrno;
    int FailAt;      // ... on its FailAt-th use (1 = the first)
    Call Interrupt;  // this call is cut short by a signal once, before it does anything
    int WriteLimit;  // above 0: a write takes at most this many bytes
    int Opens, Reads, Writes, Closes, Fstats, SetFlags, Truncates, Locks;
    std::string OpenedPath;
    int OpenedFlags;
    mode_t OpenedMode;
};
Fakes F;

// True when this use of `call` is to fail; errno is then set.
bool Refuses(Call call, int count) {
    if (F.Interrupt == call) {
        F.Interrupt = Call::None;
        errno = EINTR;
        return true;
    }
    if (F.Fail == call && count == F.FailAt) {
        errno = F.FailErrno;
        return true;
    }
    return false;
}

int FakeOpen(const char* path, int flags, mode_t mode) {
    if (Refuses(Call::Open, ++F.Opens)) return -1;
    F.OpenedPath = path;
    F.OpenedFlags = flags;
    F.OpenedMode = mode;
    return open(path, flags, mode);
}
ssize_t FakeRead(int fd, void* buf, size_t n) {
    if (Refuses(Call::Read, ++F.Reads)) return -1;
    return read(fd, buf, n);
}
ssize_t FakeWrite(int fd, const void* buf, size_t n) {
    ++F.Writes;
    if (Refuses(Call::Write, F.Writes)) return -1;
    if (F.Fail == Call::ShortWrite && F.Writes == F.FailAt) n /= 2;
    if (F.WriteLimit > 0 && n > size_t(F.WriteLimit)) n = size_t(F.WriteLimit);
    return write(fd, buf, n);
}
int FakeClose(int fd) {
    if (F.Interrupt == Call::Close) {
        // Linux releases the descriptor even when close reports EINTR.
        F.Interrupt = Call::None;
        ++F.Closes;
        close(fd);
        errno = EINTR;
        return -1;
    }
    if (Refuses(Call::Close, ++F.Closes)) {
        close(fd);
        return -1;
    }
    return close(fd);
}
int FakeFstat(int fd, struct stat* st) {
    if (Refuses(Call::Fstat, ++F.Fstats)) return -1;
    return fstat(fd, st);
}

int FakeSetFlags(int fd, int flags) {
    if (Refuses(Call::SetFlags, ++F.SetFlags)) return -1;
    return fcntl(fd, F_SETFL, flags);
}

int FakeTruncate(int fd, off_t length) {
    if (Refuses(Call::Truncate, ++F.Truncates)) return -1;
    return ftruncate(fd, length);
}

int FakeLock(int fd, int operation) {
    if (Refuses(Call::Lock, ++F.Locks)) return -1;
    return flock(fd, operation);
}

int HookCalls, HookFd;
void Hook(int fd) {
    ++HookCalls;
    HookFd = fd;
}

class DiskTest : public StreamFixture {
  protected:
    void SetUp() override {
        run::ResetForTests();
        F = Fakes{};
        // The fakes open any path as asked: what is resolved where is DiskConfinement's.
        os::ResetCalls();
        ResetDiskForTests();
        os::Calls& calls = os::CallsForTests();
        calls.Open = calls.OpenBeneath = FakeOpen;
        calls.Read = FakeRead;
        calls.Write = FakeWrite;
        calls.Close = FakeClose;
        calls.Fstat = FakeFstat;
        calls.SetFlags = FakeSetFlags;
        calls.Truncate = FakeTruncate;
        calls.Lock = FakeLock;
        HookCalls = 0;
        HookFd = -1;
        run::SetActions({.DeviceWrite = Hook});
        char pattern[] = "/tmp/quivet-disk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Dir = pattern;
    }
    void TearDown() override {
        F = Fakes{};
        CloseIfOpen();
        os::ResetCalls();
        ResetDiskForTests();
        run::ResetForTests();
        std::filesystem::remove_all(Dir);
    }

    std::string PathOf(const std::string& name) const { return Dir + "/" + name; }
    static bool Exists(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0;
    }

    std::string Dir;
};

TEST(DiskErrorCode, SystemNumbersPassThroughExceptDeviceFaults) {
    const struct {
        int Errno;
        uint16_t Code;
    } cases[] = {
        {ENOENT, 2},       {EBADF, 9},        {EACCES, 13},      {EISDIR, 21},
        {EMFILE, 24},      {EFBIG, 27},       {ENOSPC, 28},      {ENAMETOOLONG, 36},
        {EOVERFLOW, 75},   {EDQUOT, 122},     {EROFS, 150},      {ENOMEDIUM, 152},
        {ENXIO, 152},      {ENODEV, 152},     {EIO, 162},        {0, 162},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.Errno), c.Code) << "errno " << c.Errno;
}

// Write side: the file gets 302 bytes in three writes (128, 128, 46) unless a call refuses.
TEST_F(DiskTest, EachRefusedCallSetsItsCodeAndNothingIsWrittenAfterIt) {
    const struct {
        Call Fail;
        int Errno;
        int At;
        uint16_t Status;
        int Writes;     // write() calls made in the whole run
        long FileSize;  // -1: no file
        int Closes;
        // A refused create's cause in the words of the call's record, noted for the stop of its
        // status; null: none.
        const char* Cause = nullptr;
    } cases[] = {
        {Call::Open, ENOENT, 2, 2, 0, -1, 0},  // the create, after a look found no file
        {Call::Open, EACCES, 1, 13, 0, -1, 0, "folder not writable"},
        {Call::Open, EXDEV, 1, 18, 0, -1, 0, "handle leads out of the folder"},
        // A collector's lease, and another run's lock.
        {Call::Open, EWOULDBLOCK, 1, 11, 0, -1, 0, "another call is writing this handle"},
        {Call::Lock, EWOULDBLOCK, 1, 11, 0, 0, 1, "another call is writing this handle"},
        {Call::Open, EISDIR, 1, 21, 0, -1, 0},
        {Call::Open, EROFS, 1, 150, 0, -1, 0},
        {Call::SetFlags, EINVAL, 1, 22, 0, 0, 1},
        {Call::Truncate, EIO, 1, 162, 0, 0, 1},
        {Call::Lock, ENOLCK, 1, 37, 0, 0, 1},
        {Call::Fstat, EIO, 1, 162, 0, 0, 1},
        {Call::Fstat, ENXIO, 1, 152, 0, 0, 1},
        {Call::Write, ENOSPC, 1, 28, 1, 0, 1},
        {Call::Write, EIO, 2, 162, 2, 128, 1},
        {Call::Write, EROFS, 3, 150, 3, 256, 1},
        {Call::ShortWrite, 0, 1, WriteIncomplete, 1, 64, 1},
        {Call::ShortWrite, 0, 3, WriteIncomplete, 3, 279, 1},
        {Call::Close, EIO, 1, 162, 3, 302, 1},
        {Call::Close, ENOSPC, 1, 28, 3, 302, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n);
        run::ResetForTests();
        F = Fakes{};
        F.Fail = c.Fail;
        F.FailErrno = c.Errno;
        F.FailAt = c.At;
        const std::string path = PathOf("out" + std::to_string(n++));
        Bind(path);
        CreateForWriting(s);
        Put(std::string(150, 'a'));
        Put(std::string(150, 'b'));
        EndLine(s);
        if (s.Mode == StreamMode::Writing) CloseStream(s);
        EXPECT_EQ(run::IoStatus(), c.Status);
        EXPECT_EQ(s.Mode, StreamMode::Closed);
        EXPECT_EQ(F.Writes, c.Writes);
        EXPECT_EQ(F.Closes, c.Closes);
        uint16_t code = 0;
        EXPECT_STREQ(run::NotedCause(&code), c.Cause);
        EXPECT_EQ(code, c.Cause ? c.Status : 0);
        if (c.FileSize < 0) {
            EXPECT_FALSE(Exists(path));
        } else {
            EXPECT_EQ(long(support::ReadFile(path).size()), c.FileSize);
        }
    }
}

TEST_F(DiskTest, ARefusedReadLeavesAnEmptyBufferAndReadsNoFurther) {
    const struct {
        Call Fail;
        int Errno;
        int At;
        uint16_t Status;
        size_t Taken;
        int Reads;
    } cases[] = {
        {Call::Open, ENOENT, 1, 2, 0, 0},     {Call::Open, EACCES, 1, 13, 0, 0},
        {Call::Read, EISDIR, 1, 21, 0, 1},    {Call::Read, EIO, 2, 162, 128, 2},
        {Call::Read, ENODEV, 3, 152, 256, 3},
    };
    const std::string path = PathOf("advert");
    support::WriteFile(path, std::string(300, 'x'));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "errno " << c.Errno << " at " << c.At);
        run::ResetForTests();
        F = Fakes{};
        F.Fail = c.Fail;
        F.FailErrno = c.Errno;
        F.FailAt = c.At;
        Bind(path);
        OpenForReading(s);
        EXPECT_EQ(TakeUntilEnd().size(), c.Taken);
        EXPECT_EQ(ReadChar(s), CtrlZ);
        EXPECT_TRUE(AtEnd(s));
        EXPECT_EQ(run::IoStatus(), c.Status);
        EXPECT_EQ(F.Reads, c.Reads);
        if (s.Mode == StreamMode::Reading) {
            EXPECT_EQ(s.Position, s.End);
            CloseStream(s);
        }
        EXPECT_EQ(s.Mode, StreamMode::Closed);
    }
}

TEST_F(DiskTest, ReadingADirectoryFailsAtTheFirstRead) {
    Bind(Dir);
    OpenForReading(s);
    EXPECT_EQ(s.Mode, StreamMode::Reading);
    EXPECT_TRUE(AtEnd(s));
    EXPECT_EQ(run::IoStatus(), EISDIR);
}

TEST_F(DiskTest, ACallCutShortBySignalIsMadeAgainAndNeverReported) {
    for (Call call : {Call::Open, Call::Fstat, Call::Write, Call::Read, Call::Close}) {
        SCOPED_TRACE(int(call));
        run::ResetForTests();
        F = Fakes{};
        F.Interrupt = call;
        const std::string path = PathOf("file");
        Bind(path);
        CreateForWriting(s);
        Put(std::string(200, 'w'));
        CloseStream(s);
        OpenForReading(s);
        EXPECT_EQ(TakeUntilEnd(), std::string(200, 'w'));
        CloseStream(s);
        EXPECT_EQ(run::IoStatus(), 0);
        EXPECT_EQ(support::ReadFile(path), std::string(200, 'w'));
        EXPECT_EQ(F.Interrupt, Call::None);
    }
    // A close cut short has released the descriptor: it is not closed a second time.
    EXPECT_EQ(F.Closes, 2);
}

TEST_F(DiskTest, OpeningAsksForExactlyWhatEachModeNeeds) {
    const mode_t oldMask = umask(0);
    const std::string path = PathOf("new");
    Bind(path);
    CreateForWriting(s);
    umask(oldMask);
    // Looked for first, then made exclusively, so that no symlink is followed to make its target;
    // emptied only after the open, once it is known to be a disk file it may empty.
    EXPECT_EQ(F.Opens, 2);
    EXPECT_EQ(F.OpenedFlags, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(F.Truncates, 1);
    EXPECT_EQ(fcntl(s.Fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again once open
    // Private whatever the umask allows: the owner and the folder's group read it.
    EXPECT_EQ(F.OpenedMode, mode_t(0640));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode_t(0640));
    EXPECT_EQ(F.Fstats, 1);
    CloseStream(s);

    OpenForReading(s);
    EXPECT_EQ(F.OpenedFlags, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(fcntl(s.Fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(F.Fstats, 2);  // a reader learns only whether its reads may wait
    CloseStream(s);

    // An existing file is opened once, as it is, and emptied.
    F = Fakes{};
    Bind(path);
    CreateForWriting(s);
    EXPECT_EQ(F.Opens, 1);
    EXPECT_EQ(F.OpenedFlags, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(F.Truncates, 1);
    CloseStream(s);

    const std::string missing = PathOf("missing");
    Bind(missing);
    OpenForReading(s);
    EXPECT_EQ(run::IoStatus(), ENOENT);
    EXPECT_FALSE(Exists(missing));
}

// The file kept from writing (the advert) is refused by every name that leads to it, before
// anything is emptied; any other file is created as ever.
TEST_F(DiskTest, TheKeptFileIsRefusedByEveryNameAndLeftWhole) {
    const std::string advert = PathOf("advert"), hard = PathOf("hard"), soft = PathOf("soft");
    support::WriteFile(advert, "the advert");
    ASSERT_EQ(link(advert.c_str(), hard.c_str()), 0);
    std::filesystem::create_symlink(advert, soft);
    Bind(advert);
    OpenForReading(s);
    KeepFromWriting(s);
    ASSERT_EQ(run::IoStatus(), 0);
    CloseStream(s);
    for (const std::string& name : {advert, hard, soft}) {
        SCOPED_TRACE(name);
        run::ResetForTests();
        Bind(name);
        CreateForWriting(s);
        EXPECT_EQ(run::IoStatus(), EACCES);
        EXPECT_EQ(s.Mode, StreamMode::Closed);
        uint16_t code = 0;
        EXPECT_STREQ(run::NotedCause(&code), "handle names the advert");
        EXPECT_EQ(code, EACCES);
    }
    EXPECT_EQ(F.Truncates, 0);
    EXPECT_EQ(F.Opens, F.Closes);
    EXPECT_EQ(support::ReadFile(advert), "the advert");

    const std::string other = PathOf("other");
    support::WriteFile(other, "old");
    run::ResetForTests();
    Bind(other);
    CreateForWriting(s);
    EXPECT_EQ(run::IoStatus(), 0);
    EXPECT_EQ(support::ReadFile(other), "");
    CloseStream(s);
}

// An open for writing refused with EACCES (the file is not the run's to write) is named by what
// the name leads to, looked at before the refusal is taken as the folder's: the kept file by any
// name, a file of the run's own, or with no file there the folder.
TEST_F(DiskTest, AnOpenRefusedWithEaccesIsNamedByWhatTheNameLeadsTo) {
    support::WriteFile(PathOf("advert"), "the advert");
    std::filesystem::create_symlink("advert", PathOf("soft"));
    support::WriteFile(PathOf("mine"), "mine");
    Bind(PathOf("advert"));
    OpenForReading(s);
    KeepFromWriting(s);
    CloseStream(s);
    ASSERT_EQ(run::IoStatus(), 0);
    const struct {
        const char* Name;
        const char* Cause;
    } cases[] = {
        {"advert", "handle names the advert"},
        {"soft", "handle names the advert"},
        {"mine", "handle names a read-only file"},
        {"missing", "folder not writable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        run::ResetForTests();
        F.Fail = Call::Open;
        F.FailErrno = EACCES;
        F.FailAt = F.Opens + 1;
        Bind(PathOf(c.Name));
        CreateForWriting(s);
        EXPECT_EQ(run::IoStatus(), EACCES);
        EXPECT_EQ(s.Mode, StreamMode::Closed);
        uint16_t code = 0;
        EXPECT_STREQ(run::NotedCause(&code), c.Cause);
        EXPECT_EQ(code, EACCES);
    }
    EXPECT_EQ(F.Truncates, 0);
    EXPECT_EQ(support::ReadFile(PathOf("advert")), "the advert");
    EXPECT_EQ(support::ReadFile(PathOf("mine")), "mine");
    EXPECT_FALSE(Exists(PathOf("missing")));
}

// The kept file is known by what it is for the whole run, whatever becomes of its name: a new file
// renamed over it is refused by that name; with the name gone nothing is made there, also through
// a symlink; and a file of another name is made as ever, never refused for the number of an inode
// that is gone (the kept file is held open, so its number is not free).
TEST_F(DiskTest, TheKeptFileIsKnownByWhatItIsWhateverBecomesOfItsName) {
    const std::string advert = PathOf("advert");
    support::WriteFile(advert, "the advert");
    std::filesystem::create_symlink("advert", PathOf("alias"));
    Bind(advert);
    OpenForReading(s);
    KeepFromWriting(s);
    CloseStream(s);
    ASSERT_EQ(run::IoStatus(), 0);
    auto create = [&](const std::string& name) {
        run::ResetForTests();
        Bind(name);
        CreateForWriting(s);
        uint16_t status = run::IoStatus();
        if (s.Mode == StreamMode::Writing) CloseStream(s);
        return status;
    };

    support::WriteFile(PathOf("next"), "the new advert");
    ASSERT_EQ(rename(PathOf("next").c_str(), advert.c_str()), 0);
    EXPECT_EQ(create(advert), EACCES);
    EXPECT_EQ(support::ReadFile(advert), "the new advert");

    ASSERT_EQ(unlink(advert.c_str()), 0);
    EXPECT_EQ(create(advert), EACCES);
    EXPECT_EQ(create(PathOf("alias")), EEXIST);
    EXPECT_FALSE(Exists(advert));

    EXPECT_EQ(create(PathOf("fresh")), 0);
    EXPECT_TRUE(Exists(PathOf("fresh")));
    EXPECT_EQ(F.Truncates, 1);
}

// One file is kept at a time: keeping the next lets the hold on the first go, so a process that
// shows adverts over and over never runs out of descriptors.
TEST_F(DiskTest, KeepingAnotherFileLetsTheFirstGo) {
    support::WriteFile(PathOf("advert"), "x");
    auto nextFree = [] {
        int fd = dup(0);
        close(fd);
        return fd;
    };
    int free = -1;
    for (int round = 0; round < 3; ++round) {
        Bind(PathOf("advert"));
        OpenForReading(s);
        KeepFromWriting(s);
        CloseStream(s);
        ASSERT_EQ(run::IoStatus(), 0);
        if (round == 0) free = nextFree();
        EXPECT_EQ(nextFree(), free) << "round " << round;
    }
}

TEST_F(DiskTest, AFileThatCannotBeExaminedCannotBeKept) {
    support::WriteFile(PathOf("advert"), "x");
    Bind(PathOf("advert"));
    OpenForReading(s);
    F.Fail = Call::Fstat;
    F.FailErrno = EIO;
    F.FailAt = F.Fstats + 1;
    KeepFromWriting(s);
    EXPECT_EQ(run::IoStatus(), 162);
    CloseStream(s);
}

// A disk file is locked from its create to its close: a second create of it (another run
// answering the same handle) is refused with EWOULDBLOCK before it empties anything; once the
// first is closed the file is emptied and written again as ever.
TEST_F(DiskTest, AFileBeingWrittenIsRefusedToASecondWriter) {
    const std::string path = PathOf("ace");
    support::WriteFile(path, "older");
    Bind(path);
    CreateForWriting(s);
    ASSERT_EQ(run::IoStatus(), 0);
    Put(std::string(130, 'a'));  // one block on disk
    TextStream second{};
    BindName(second, path.c_str());
    CreateForWriting(second);
    EXPECT_EQ(run::IoStatus(), EWOULDBLOCK);
    EXPECT_EQ(second.Mode, StreamMode::Closed);
    EXPECT_EQ(support::ReadFile(path), std::string(128, 'a'));
    CloseStream(s);
    EXPECT_EQ(support::ReadFile(path), std::string(130, 'a'));

    run::ResetForTests();
    CreateForWriting(second);
    EXPECT_EQ(run::IoStatus(), 0);
    EXPECT_EQ(support::ReadFile(path), "");
    CloseStream(second);
    EXPECT_EQ(F.Locks, 3);
    EXPECT_EQ(F.Opens, F.Closes);
}

TEST_F(DiskTest, DiskFilesHandOverOnlyFullBuffers) {
    Bind(PathOf("disk"));
    CreateForWriting(s);
    EXPECT_EQ(s.FlushRoutine, nullptr);
    Put("line");
    EndLine(s);
    EndReadWrite(s);
    EXPECT_EQ(F.Writes, 0);
    EXPECT_EQ(HookCalls, 0);
}

TEST_F(DiskTest, ACharacterDeviceGetsEachLineAndEachEndReadWrite) {
    Bind("/dev/null");
    CreateForWriting(s);
    ASSERT_EQ(run::IoStatus(), 0);
    EXPECT_NE(s.FlushRoutine, nullptr);
    Put("abc");
    EXPECT_EQ(F.Writes, 0);
    EndLine(s);
    EXPECT_EQ(F.Writes, 1);
    EXPECT_EQ(HookCalls, 1);
    EXPECT_EQ(HookFd, s.Fd);
    EndReadWrite(s);  // nothing held: nothing to write
    EXPECT_EQ(F.Writes, 1);
    WriteChar(s, 'x');
    EndReadWrite(s);
    EXPECT_EQ(F.Writes, 2);
    EXPECT_EQ(HookCalls, 2);
    CloseStream(s);
    EXPECT_EQ(F.Closes, 1);
    EXPECT_EQ(run::IoStatus(), 0);
}

TEST_F(DiskTest, ADeviceMayTakeAWriteInPieces) {
    Bind("/dev/null");
    CreateForWriting(s);
    F.WriteLimit = 5;
    Put(std::string(20, 'p'));
    EndLine(s);
    EXPECT_EQ(F.Writes, 5);  // 22 bytes, 5 at a time
    EXPECT_EQ(run::IoStatus(), 0);
    EXPECT_EQ(s.Position, 0);
}

TEST_F(DiskTest, AFullDeviceRefusesTheLine) {
    Bind("/dev/full");
    CreateForWriting(s);
    Put("abc");
    EXPECT_EQ(run::IoStatus(), 0);
    EndLine(s);
    EXPECT_EQ(run::IoStatus(), ENOSPC);
    EXPECT_EQ(HookCalls, 1);
    EXPECT_EQ(s.Mode, StreamMode::Writing);
}

// Puts `file` behind standard handle `fd` for the life of the object.
class StandardHandleSwap {
  public:
    StandardHandleSwap(int fd, const std::string& file, int flags) : Fd(fd) {
        fflush(nullptr);
        Saved = dup(fd);
        int f = open(file.c_str(), flags, 0600);
        if (f != fd) {  // with `fd` closed, open hands out `fd` itself
            dup2(f, fd);
            close(f);
        }
    }
    ~StandardHandleSwap() {
        fflush(nullptr);
        if (Saved >= 0) {
            dup2(Saved, Fd);
            close(Saved);
        } else {
            close(Fd);
        }
    }

  private:
    int Fd;
    int Saved;
};

TEST_F(DiskTest, AnEmptyNameUsesTheStandardHandlesAndNeverClosesThem) {
    const std::string in = PathOf("stdin"), out = PathOf("stdout");
    support::WriteFile(in, "typed\r\n");
    {
        StandardHandleSwap swap(STDIN_FILENO, in, O_RDONLY);
        BindName(s, "");
        OpenForReading(s);
        EXPECT_EQ(s.Fd, 0);
        EXPECT_EQ(F.Opens, 0);
        EXPECT_EQ(TakeUntilEnd(), "typed\r\n");
        CloseStream(s);
        EXPECT_EQ(s.Mode, StreamMode::Closed);
        EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    }
    // Checked after standard output is back, where the test's own report goes.
    int handle, stillOpen;
    StreamRoutine flush;
    {
        StandardHandleSwap swap(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC);
        BindName(s, "");
        CreateForWriting(s);
        handle = s.Fd;
        flush = s.FlushRoutine;
        Put("answer");
        EndLine(s);
        CloseStream(s);
        stillOpen = fcntl(STDOUT_FILENO, F_GETFD);
    }
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(F.Opens, 0);
    EXPECT_EQ(F.Fstats, 2);     // one for each handle
    EXPECT_EQ(flush, nullptr);  // a file behind standard output is a disk file
    EXPECT_EQ(s.Mode, StreamMode::Closed);
    EXPECT_NE(stillOpen, -1);
    EXPECT_EQ(support::ReadFile(out), "answer\r\n");
    EXPECT_EQ(F.Closes, 0);
    EXPECT_EQ(run::IoStatus(), 0);
}

// Standard input and output closed when the run starts: /dev/null holds both places, and the
// empty name refuses them with EBADF rather than reading or writing the placeholder. Runs in a
// child, which may close its own standard handles; its exit code has a bit for each fault.
int EmptyNameWithStandardHandlesClosed(TextStream& s) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    run::StartRun();
    struct stat null {};
    struct stat in {};
    struct stat out {};
    stat("/dev/null", &null);
    bool held = fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
                in.st_rdev == null.st_rdev && out.st_rdev == null.st_rdev;
    BindName(s, "");
    OpenForReading(s);
    bool readRefused = run::IoStatus() == EBADF && s.Mode == StreamMode::Closed;
    BindName(s, "");
    CreateForWriting(s);
    bool writeRefused = run::IoStatus() == EBADF && s.Mode == StreamMode::Closed;
    bool errorGiven = run::StandardFdGiven(STDERR_FILENO);
    return (held ? 0 : 1) | (readRefused ? 0 : 2) | (writeRefused ? 0 : 4) | (errorGiven ? 0 : 8);
}

TEST_F(DiskTest, AnEmptyNameOnAStandardHandleClosedAtStartIsRefused) {
    EXPECT_EXIT(_exit(EmptyNameWithStandardHandlesClosed(s)), testing::ExitedWithCode(0), "");
}

TEST_F(DiskTest, CodePage437NamesReachTheFileSystemAsUtf8) {
    const struct {
        std::string Name;
        std::string OnDisk;
    } cases[] = {
        {"J\x94rg", "J\xC3\xB6rg"},                // ö
        {"\xB0\xB1", "\xE2\x96\x91\xE2\x96\x92"},  // light and medium shade
        {"a\xFF", "a\xC2\xA0"},                    // no-break space
        {"plain.txt", "plain.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.OnDisk);
        Bind(PathOf(c.Name));
        CreateForWriting(s);
        Put(c.Name);
        CloseStream(s);
        EXPECT_EQ(F.OpenedPath, PathOf(c.OnDisk));
        // The content keeps the code page 437 bytes.
        EXPECT_EQ(support::ReadFile(PathOf(c.OnDisk)), c.Name);
        EXPECT_EQ(run::IoStatus(), 0);
    }
}

}  // namespace

namespace {

// The handle is typed by the applicant: a name that would lead out of the current folder is
// refused, and nothing is created there; sub-folders of it stay reachable. The same holds where
// the kernel has no openat2 (ENOSYS), a sandbox forbids it (EPERM) or a busy machine races every
// lookup of a ".." (EAGAIN), and the layer resolves the name itself; only a symlink that stays
// inside is refused there too.
int NoOpenat2(const char*, int, mode_t) {
    errno = ENOSYS;
    return -1;
}
int Openat2Forbidden(const char*, int, mode_t) {
    errno = EPERM;
    return -1;
}
// A busy machine: a rename somewhere crossed the lookup of every name with ".." in it, every
// time, or once.
int AlwaysRaced(const char* path, int flags, mode_t mode) {
    if (strstr(path, "..")) {
        errno = EAGAIN;
        return -1;
    }
    return os::RealCalls().OpenBeneath(path, flags, mode);
}
int RacedOnce(const char* path, int flags, mode_t mode) {
    static int raced = 0;
    if (strstr(path, "..") && raced++ % 2 == 0) {
        errno = EAGAIN;
        return -1;
    }
    return os::RealCalls().OpenBeneath(path, flags, mode);
}

TEST(DiskConfinement, NamesStayBeneathTheCurrentFolder) {
    char pattern[] = "/tmp/quivet-beneath-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::filesystem::create_directory(dir + "/inner");
    std::filesystem::create_directory(dir + "/inner/sub");
    std::filesystem::create_symlink(dir, dir + "/inner/out");
    std::filesystem::create_symlink("sub", dir + "/inner/in");
    std::filesystem::create_symlink("sub/target", dir + "/inner/last");
    std::filesystem::create_symlink("sub/found", dir + "/inner/lastfound");
    support::WriteFile(dir + "/inner/sub/found", "");
    std::filesystem::create_symlink(dir + "/inner/sub", dir + "/inner/absolute");
    support::WriteFile(dir + "/inner/plainfile", "");
    ASSERT_EQ(chdir((dir + "/inner").c_str()), 0);
    const struct {
        const char* Name;
        uint16_t Code;
        uint16_t Walked;  // resolved by the layer itself
    } cases[] = {
        {"plain", 0, 0},
        {"sub/nested", 0, 0},
        {"./sub//dotted", 0, 0},
        {"sub/../back", 0, 0},
        {"../escaped", EXDEV, EXDEV},
        {"sub/../../escaped", EXDEV, EXDEV},
        {"out/escaped", EXDEV, EXDEV},  // a symlink leading out
        {"absolute/x", EXDEV, EXDEV},   // an absolute symlink, even to a folder inside
        {"/tmp/quivet-absolute", EXDEV, EXDEV},
        {"in/linked", 0, EXDEV},  // a symlink that stays inside
        {"lastfound", 0, EXDEV},
        {"last", EEXIST, EXDEV},  // one that leads nowhere is never followed to make a file
        {"missing/x", ENOENT, ENOENT},
        {"plainfile/x", ENOTDIR, ENOTDIR},
        {"sub", EISDIR, EISDIR},
        {"sub/", EISDIR, EISDIR},
        {"sub/..", EISDIR, EISDIR},
        {"..", EXDEV, EXDEV},
    };
    const struct {
        const char* Kernel;
        int (*OpenBeneath)(const char*, int, mode_t);
        const char* Walks;  // the layer resolves the names holding this itself ("": all of them)
    } kernels[] = {{"openat2", nullptr, nullptr},
                   {"ENOSYS", NoOpenat2, ""},
                   {"EPERM", Openat2Forbidden, ""},
                   {"EAGAIN once", RacedOnce, nullptr},
                   {"EAGAIN always", AlwaysRaced, ".."}};
    for (const auto& k : kernels) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.Kernel) + ": " + c.Name);
            run::ResetForTests();
            os::ResetCalls();
        ResetDiskForTests();
            if (k.OpenBeneath) os::CallsForTests().OpenBeneath = k.OpenBeneath;
            TextStream s{};
            BindName(s, c.Name);
            CreateForWriting(s);
            const bool walked = k.Walks && strstr(c.Name, k.Walks);
            EXPECT_EQ(run::IoStatus(), walked ? c.Walked : c.Code);
            if (s.Mode == StreamMode::Writing) CloseStream(s);
        }
        EXPECT_FALSE(std::filesystem::exists(dir + "/escaped"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
        EXPECT_FALSE(std::filesystem::exists("/tmp/quivet-absolute"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/inner/sub/target"));
        EXPECT_TRUE(std::filesystem::exists(dir + "/inner/sub/nested"));
        EXPECT_TRUE(std::filesystem::exists(dir + "/inner/sub/dotted"));
        std::filesystem::remove(dir + "/inner/sub/nested");
        std::filesystem::remove(dir + "/inner/sub/dotted");
    }
    os::ResetCalls();
        ResetDiskForTests();
    ASSERT_EQ(chdir("/"), 0);
    std::filesystem::remove_all(dir);
    run::ResetForTests();
}

// The walk leaves no descriptor open, whatever it meets.
TEST(DiskConfinement, TheWalkClosesEveryFolderItOpened) {
    char pattern[] = "/tmp/quivet-walk-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/a/b/c");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    int before = dup(0);
    close(before);
    for (const char* name : {"a/b/c/x", "a/b/../b/c/../../../../x", "a/b/missing/x", "a/b/c"}) {
        SCOPED_TRACE(name);
        run::ResetForTests();
        os::ResetCalls();
        ResetDiskForTests();
        os::CallsForTests().OpenBeneath = NoOpenat2;
        TextStream s{};
        BindName(s, name);
        CreateForWriting(s);
        if (s.Mode == StreamMode::Writing) CloseStream(s);
        int next = dup(0);
        close(next);
        EXPECT_EQ(next, before);
    }
    os::ResetCalls();
        ResetDiskForTests();
    ASSERT_EQ(chdir("/"), 0);
    std::filesystem::remove_all(dir);
    run::ResetForTests();
}

}  // namespace
