#include "files/disk.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cp437/glyphs.h"
#include "files/disk_test_helper.h"
#include "os/os.h"
#include "run/stop.h"

namespace files {

namespace {

// Handles 0, 1 and 2 are never closed.
constexpr int LastStandardFd = 2;

// A file told apart from every other: its device and inode.
struct FileId {
    dev_t Device;
    ino_t Inode;
};

FileId IdFrom(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

bool operator==(FileId a, FileId b) { return a.Device == b.Device && a.Inode == b.Inode; }

// Each byte of a name takes at most three bytes in the file system: a glyph's UTF-8 form.
constexpr int PathCapacity = NameCapacity * 3 + 1;

// The file kept from writing (the advert), known by what it is for the whole run: the file that
// was opened, held open by a descriptor of its own to the end so that its inode number is never
// another file's, and the folder entry its name stands for, whatever file that entry holds later.
struct KeptFile {
    bool Keeping;
    int Fd;  // the hold, a duplicate: the stream closes its own descriptor as ever
    FileId Opened;
    FileId Folder;            // the folder its name stands in
    char Path[PathCapacity];  // its name as the file system takes it
    const char* Last;         // the last name in Path
};

// Why the last create was refused with EACCES, as far as the run can tell.
enum class Refusal {
    Folder,      // no file by that name, and the folder takes none
    Kept,        // the name leads to the kept file
    OthersFile,  // a file there that another user owns
    ReadOnly,    // a file there of the run's own that it may not write
};

struct DiskState {
    KeptFile Kept;
    Refusal Refused;  // of the last create refused with EACCES
    long Written;     // bytes written to the last disk file created; -1: none, or not a disk file
};

constinit DiskState Disk{{}, Refusal::Folder, -1};

// The name as the file system takes it (cp437::NameUtf8).
void NameToPath(const ShortString<NameCapacity>& name, char* path) {
    int n = 0;
    for (int i = 0; i < name.Length; ++i) n += cp437::NameUtf8(name.Chars[i], path + n);
    path[n] = '\0';
}

// A call cut short by a signal is made again, unless the signal asked the run to stop: then the
// stop is made here and the call never returns. EINTR never becomes a status. The write routines
// keep the bytes they hand over in the buffer until the write has taken them, so the stop's own
// write-out still finds them there.
template <typename Call>
auto RetryUnlessStopped(Call call) {
    decltype(call()) result;
    while ((result = call()) < 0 && errno == EINTR) run::ActOnStopRequest();
    return result;
}

// A call that may wait without end (a pipe, a terminal or a socket that sends or takes nothing;
// any write of a stop, also to a slow medium) is made within a wait: a tick cuts it short, so the
// run looks at keys and stop requests meanwhile (and may end there), and a stop gives it up at
// its deadline with ETIMEDOUT.
template <typename Call>
auto Waiting(Call call) {
    run::BeginWait();
    decltype(call()) result;
    while ((result = call()) < 0 && errno == EINTR) {
        if (run::KeepWaiting()) continue;
        errno = ETIMEDOUT;
        break;
    }
    int err = errno;
    run::EndWait();
    errno = err;
    return result;
}

int StatFile(int fd, struct stat* st) {
    return RetryUnlessStopped([&] { return os::Fstat(fd, st); });
}

// Where a name may lead.
enum class Reach { Anywhere, Beneath };

int CloseKeepingErrno(int fd) {
    int err = errno;
    os::Close(fd);
    errno = err;
    return -1;
}

// One step of WalkBeneath: the folder `name` inside folder `at`, opened as a place to resolve
// from. A symlink is refused as leading out.
int StepInto(int at, const char* name) {
    int fd = RetryUnlessStopped(
        [&] { return os::OpenAt(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY, 0); });
    if (fd >= 0 || errno != ENOTDIR) return fd;
    // O_DIRECTORY refuses a symlink and a plain file alike: tell them apart.
    fd = RetryUnlessStopped(
        [&] { return os::OpenAt(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0); });
    if (fd < 0) return fd;
    struct stat st {};
    if (StatFile(fd, &st) != 0) return CloseKeepingErrno(fd);
    errno = S_ISLNK(st.st_mode) ? EXDEV : ENOTDIR;
    return CloseKeepingErrno(fd);
}

// Resolves `path` beneath the current folder one name at a time, for a kernel that cannot do it
// itself (no openat2, or a sandbox that forbids it): an absolute path, a ".." above the current
// folder and any symlink on the way are refused with EXDEV; "sub/../x" stays allowed. Symlinks are
// not followed even where they would stay inside: telling that apart means resolving them here,
// and a refusal is the safe side. Each folder on the way stays open until the end, so ".." goes
// back to the very folder the walk came from, whatever is renamed meanwhile.
int WalkBeneath(const char* path, int flags, mode_t mode) {
    if (path[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    char names[PathCapacity];
    strcpy(names, path);
    int folders[PathCapacity / 2 + 1];
    int depth = 0;
    int fd = -1;
    char* name = names;
    for (;;) {
        char* slash = strchr(name, '/');
        if (slash) *slash = '\0';
        int at = depth > 0 ? folders[depth - 1] : AT_FDCWD;
        bool dots = strcmp(name, "..") == 0;
        if (dots && depth == 0) {
            errno = EXDEV;
            break;
        }
        if (dots) os::Close(folders[--depth]);
        if (slash && !dots && name[0] != '\0' && strcmp(name, ".") != 0) {
            int step = StepInto(at, name);
            if (step < 0) break;
            folders[depth++] = step;
        }
        if (!slash) {
            // The last name; "", "." and ".." stand for the folder reached, which a create refuses.
            at = depth > 0 ? folders[depth - 1] : AT_FDCWD;
            const char* last = dots || name[0] == '\0' ? "." : name;
            fd = RetryUnlessStopped([&] { return os::OpenAt(at, last, flags | O_NOFOLLOW, mode); });
            if (fd < 0 && errno == ELOOP) errno = EXDEV;  // a symlink, which is never followed
            break;
        }
        name = slash + 1;
    }
    int err = errno;
    while (depth > 0) os::Close(folders[--depth]);
    errno = err;
    return fd;
}

// Whether path has a ".." step: a name of its own between slashes, not a part of one ("a..b").
bool HasParentStep(const char* path) {
    for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2)
        if ((p == path || p[-1] == '/') && (p[2] == '\0' || p[2] == '/')) return true;
    return false;
}

// A handle is resolved beneath the current folder: it is typed by the applicant, who may be
// calling in from anywhere, and must not reach a file outside the folder the form runs in
// ("/home/sysop/.profile", "../bbs.cfg", or a symlink leading out). A name that would escape is
// refused with EXDEV. Sub-folders of the current folder, and symlinks that stay inside, are
// reachable. The kernel answers EAGAIN for a name with a ".." in it when a rename or a mount
// anywhere on the machine crossed its lookup, so a busy machine would refuse "sub/../x" now and
// then; such a name is walked instead. EAGAIN is also a lease's refusal, which the walk's own
// open meets again.
int OpenBeneath(const char* path, int flags, mode_t mode) {
    int fd = RetryUnlessStopped([&] { return os::OpenBeneath(path, flags, mode); });
    if (fd >= 0) return fd;
    if (errno != ENOSYS && errno != EPERM && !(errno == EAGAIN && HasParentStep(path))) return fd;
    return WalkBeneath(path, flags, mode);
}

// No open waits: a FIFO with no reader refuses a writer at once (ENXIO), one with no writer opens
// for reading and reads as empty, and a device that waits for a carrier is not waited for. The
// descriptor is made blocking again once it is open, so reads and writes behave as ever.
// A file made is the sysop's to read, through the folder's group, and nobody else's: names and
// telephone numbers stay private. The umask may narrow it further.
constexpr mode_t MadeFileMode = 0640;

int OpenFile(const char* path, int flags, Reach reach) {
    int fd =
        reach == Reach::Beneath
            ? OpenBeneath(path, flags | O_NONBLOCK, MadeFileMode)
            : RetryUnlessStopped([&] { return os::Open(path, flags | O_NONBLOCK, MadeFileMode); });
    if (fd < 0) return fd;
    if (RetryUnlessStopped([&] { return os::SetFlags(fd, flags); }) == 0) return fd;
    return CloseKeepingErrno(fd);
}

// Whether a read of fd would not wait.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return RetryUnlessStopped([&] { return os::Poll(&p, 1, 0); }) != 0;
}

// A disk file's write ends by itself, except on a slow medium, which only a stop must not wait for.
ssize_t WriteSome(int fd, const void* buf, size_t count, bool mayWait) {
    auto write = [&] { return os::Write(fd, buf, count); };
    return mayWait || run::Stopping() ? Waiting(write) : RetryUnlessStopped(write);
}

// On Linux the descriptor is released even when close reports EINTR, so a second close could hit
// a descriptor opened since: EINTR counts as closed.
int CloseFd(int fd) {
    if (os::Close(fd) == 0) return 0;
    if (errno != EINTR) return -1;
    return 0;
}

uint16_t EndRefill(TextStream& s, ssize_t n) {
    s.Position = 0;
    if (n < 0) {
        s.End = 0;
        return ErrorCode(errno);
    }
    s.End = static_cast<uint16_t>(n);
    return 0;
}

uint16_t DiskReadRoutine(TextStream& s) {
    return EndRefill(s, RetryUnlessStopped([&] { return os::Read(s.Fd, s.Buffer, BufferSize); }));
}

// A pipe, a terminal or a socket may send nothing for a while: what was drawn before the wait
// reaches the screen first (the wait action), and the wait ticks, so a slow file shows as it
// comes and a Ctrl-Break or a stop request acts meanwhile.
uint16_t WaitingReadRoutine(TextStream& s) {
    if (!Readable(s.Fd)) run::KeepWaiting();
    return EndRefill(s, Waiting([&] { return os::Read(s.Fd, s.Buffer, BufferSize); }));
}

// One write of what the buffer holds; a file that takes less is full. The buffer holds its bytes
// until the write returns (see RetryUnlessStopped).
uint16_t DiskWriteRoutine(TextStream& s) {
    int count = s.Position;
    if (count == 0) return 0;
    ssize_t n = WriteSome(s.Fd, s.Buffer, static_cast<size_t>(count), false);
    s.Position = 0;
    if (n < 0) return ErrorCode(errno);
    if (Disk.Written >= 0) Disk.Written += n;
    if (n < count) return WriteIncomplete;
    return 0;
}

// A device, a pipe or a socket may take a write in pieces, or wait before it takes any; a short
// count is no error, and one that takes nothing at all loses the rest. Buffer[0, Position) is
// always what it has not taken yet.
uint16_t DeviceWriteRoutine(TextStream& s) {
    if (s.Position == 0) return 0;
    uint16_t code = 0;
    while (s.Position > 0) {
        ssize_t n = WriteSome(s.Fd, s.Buffer, s.Position, true);
        if (n < 0) {
            code = ErrorCode(errno);
            break;
        }
        if (n == 0) break;
        s.Position = static_cast<uint16_t>(s.Position - n);
        memmove(s.Buffer, s.Buffer + n, s.Position);
    }
    s.Position = 0;
    // Also after a failure: some bytes may have reached the device.
    run::DeviceWritten(s.Fd);
    return code;
}

uint16_t DiskCloseRoutine(TextStream& s) {
    if (s.Fd <= LastStandardFd) return 0;
    if (CloseFd(s.Fd) != 0) return ErrorCode(errno);
    return 0;
}

}  // namespace

void ResetDiskForTests() {
    if (Disk.Kept.Keeping) os::Close(Disk.Kept.Fd);
    Disk.Kept = KeptFile{};
}

long WrittenSize() { return Disk.Written; }

void PathOfName(const TextStream& s, char* path) { NameToPath(s.Name, path); }

uint16_t ErrorCode(int err) {
    switch (err) {
        case EROFS:
            return 150;
        case ENOMEDIUM:
        case ENXIO:
        case ENODEV:
            return 152;
        case EIO:
            return 162;
    }
    // A refusal with no number must still be a failure.
    if (err <= 0 || err > 0xFFFF) return 162;
    return static_cast<uint16_t>(err);
}

namespace {

uint16_t UseStandardOutput(TextStream& s, struct stat& st) {
    // Closed at start: the answers must not vanish into /dev/null with status 0.
    if (!run::StandardFdGiven(STDOUT_FILENO)) return ErrorCode(EBADF);
    s.Fd = STDOUT_FILENO;
    if (StatFile(s.Fd, &st) != 0) return ErrorCode(errno);
    return 0;
}

// A disk file that another run is writing (the same handle answered twice at once) is refused
// with EWOULDBLOCK and left as that run writes it. The lock lasts until the file is closed.
int LockDiskFile(int fd) {
    return RetryUnlessStopped([&] { return os::Lock(fd, LOCK_EX | LOCK_NB); });
}

int EmptyDiskFile(int fd) {
    return RetryUnlessStopped([&] { return os::Truncate(fd, 0); });
}

// What `path` leads to now, found as `flags` asks (O_DIRECTORY for a folder), into st; -1 with
// errno when it leads nowhere. Through `reach`. O_PATH opens nothing: a device is not woken,
// a FIFO not joined, and no right to read or write the file is needed.
int StatOf(const char* path, int flags, Reach reach, struct stat& st) {
    int open = O_PATH | O_CLOEXEC | flags;
    int fd = reach == Reach::Beneath ? OpenBeneath(path, open, 0)
                                     : RetryUnlessStopped([&] { return os::Open(path, open, 0); });
    if (fd < 0) return -1;
    if (StatFile(fd, &st) != 0) return CloseKeepingErrno(fd);
    os::Close(fd);
    return 0;
}

// The id of what `path` leads to now, as StatOf finds it.
int IdOf(const char* path, int flags, Reach reach, FileId& id) {
    struct stat st {};
    if (StatOf(path, flags, reach, st) != 0) return -1;
    id = IdFrom(st);
    return 0;
}

// Splits `path` into its folder (into `folder`: "." for none) and its last name, which it returns.
const char* SplitPath(const char* path, char* folder) {
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(folder, ".");
        return path;
    }
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(folder, path, n);
    folder[n] = '\0';
    return slash + 1;
}

// The file opened is the kept one: the file that was opened as it, or the file its name leads to
// now (a new one renamed over it while the run went on).
bool IsKept(const struct stat& st) {
    if (IdFrom(st) == Disk.Kept.Opened) return true;
    FileId now{};
    return IdOf(Disk.Kept.Path, 0, Reach::Anywhere, now) == 0 && IdFrom(st) == now;
}

// Whether `path`, a name that leads to no file, stands for the kept file's folder entry, which a
// create would then fill (the kept file deleted or renamed away). 1 or 0; -1 with errno when its
// folder cannot be found.
int NamesKeptEntry(const char* path) {
    char folder[PathCapacity];
    const char* last = SplitPath(path, folder);
    if (strcmp(last, Disk.Kept.Last) != 0) return 0;
    FileId id{};
    if (IdOf(folder, O_DIRECTORY, Reach::Beneath, id) != 0) return -1;
    return id == Disk.Kept.Folder ? 1 : 0;
}

// Why an open for writing was refused with EACCES: a file the name leads to, found as the open
// found it (beneath the folder, through the same links), is the kept one or another user's or the
// run's own; with none, the folder itself refused. The look opens nothing, so it is as safe as the
// open it follows.
Refusal WhyRefused(const char* path) {
    struct stat st {};
    if (StatOf(path, 0, Reach::Beneath, st) != 0) return Refusal::Folder;
    if (Disk.Kept.Keeping && IsKept(st)) return Refusal::Kept;
    // A query of the process's own credentials: it never waits and never fails.
    return st.st_uid != os::UserId() ? Refusal::OthersFile : Refusal::ReadOnly;
}

// A name that leads to no file is created, exclusively, so a symlink is never followed to make its
// target (it might be the kept file's name). A name taken meanwhile is looked at again, a bounded
// number of times: a symlink leading nowhere stays EEXIST.
constexpr int CreateTries = 3;

int OpenOrCreate(const char* path) {
    constexpr int Flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    for (int tries = 1;; ++tries) {
        int fd = OpenFile(path, Flags, Reach::Beneath);
        if (fd < 0 && errno == EACCES) {
            Disk.Refused = WhyRefused(path);
            errno = EACCES;
            return -1;
        }
        if (fd >= 0 || errno != ENOENT) return fd;
        if (Disk.Kept.Keeping) {
            int named = NamesKeptEntry(path);
            if (named < 0) return -1;
            if (named > 0) {
                Disk.Refused = Refusal::Kept;
                errno = EACCES;
                return -1;
            }
        }
        fd = OpenFile(path, Flags | O_CREAT | O_EXCL, Reach::Beneath);
        if (fd >= 0 || errno != EEXIST || tries == CreateTries) return fd;
    }
}

// Opened first, emptied only once it is known to be a file this run may empty: never the kept
// file, by any name, and only a disk file that no other run holds. A FIFO or a device has nothing
// to empty and is not locked either: a device is shared by whatever else uses it. The kept file is
// looked for once the lock is held, right before the file is emptied.
uint16_t CreateFile(TextStream& s, const char* path, struct stat& st) {
    Disk.Refused = Refusal::Folder;
    int fd = OpenOrCreate(path);
    if (fd < 0) return ErrorCode(errno);
    int err = 0;
    bool disk = false;
    if (StatFile(fd, &st) != 0) {
        err = errno;
    } else if ((disk = S_ISREG(st.st_mode)) && LockDiskFile(fd) != 0) {
        err = errno;
    } else if (Disk.Kept.Keeping && IsKept(st)) {
        Disk.Refused = Refusal::Kept;
        err = EACCES;
    } else if (disk && EmptyDiskFile(fd) != 0) {
        err = errno;
    }
    if (err != 0) {
        CloseFd(fd);
        return ErrorCode(err);
    }
    s.Fd = fd;
    Disk.Written = disk ? 0 : -1;
    return 0;
}

// The words of each EACCES refusal, by Refusal.
constexpr const char* RefusalWords[] = {
    "folder not writable",
    "handle names the advert",
    "handle names another user's file",
    "handle names a read-only file",
};

// The cause of a refused create, in the words of the call's record (disk.h).
void NoteRefusal(uint16_t code) {
    const char* cause = nullptr;
    if (code == EWOULDBLOCK)
        cause = "another call is writing this handle";
    else if (code == EACCES)
        cause = RefusalWords[static_cast<int>(Disk.Refused)];
    else if (code == EXDEV)
        cause = "handle leads out of the folder";
    if (cause) run::NoteCause(code, cause);
}

}  // namespace

void KeepFromWriting(const TextStream& s) {
    KeptFile& k = Disk.Kept;
    // One file is kept at a time: a later one takes the place of the first.
    if (k.Keeping) os::Close(k.Fd);
    k = KeptFile{};
    struct stat st {};
    char folder[PathCapacity];
    NameToPath(s.Name, k.Path);
    k.Last = SplitPath(k.Path, folder);
    if (StatFile(s.Fd, &st) != 0 || IdOf(folder, O_DIRECTORY, Reach::Anywhere, k.Folder) != 0 ||
        (k.Fd = RetryUnlessStopped([&] { return os::Duplicate(s.Fd); })) < 0) {
        run::SetIoStatus(ErrorCode(errno));
        return;
    }
    k.Opened = IdFrom(st);
    k.Keeping = true;
}

uint16_t DiskOpenRoutine(TextStream& s) {
    char path[PathCapacity];
    NameToPath(s.Name, path);
    if (s.Mode == StreamMode::Reading) {
        if (s.Name.Length == 0) {
            // Closed at start: /dev/null holds the place, and it is not the caller's input.
            if (!run::StandardFdGiven(STDIN_FILENO)) return ErrorCode(EBADF);
            s.Fd = STDIN_FILENO;
        } else {
            // Only the advert is read, a name the program fixes: it may lead anywhere.
            int fd = OpenFile(path, O_RDONLY | O_CLOEXEC | O_NOCTTY, Reach::Anywhere);
            if (fd < 0) return ErrorCode(errno);
            s.Fd = fd;
        }
        // A disk file's reads end by themselves; anything else may keep the run waiting.
        struct stat st {};
        if (StatFile(s.Fd, &st) != 0) {
            int err = errno;
            if (s.Fd > LastStandardFd) CloseFd(s.Fd);
            return ErrorCode(err);
        }
        s.BufferRoutine =
            S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ? DiskReadRoutine : WaitingReadRoutine;
        s.FlushRoutine = nullptr;
        s.CloseRoutine = DiskCloseRoutine;
        return 0;
    }

    struct stat st {};
    uint16_t code = s.Name.Length == 0 ? UseStandardOutput(s, st) : CreateFile(s, path, st);
    if (code != 0) {
        NoteRefusal(code);
        return code;
    }
    // A terminal, /dev/null or /dev/full gets each line as it ends; a disk file only full buffers,
    // and so do a pipe and a socket, which take them as a device does.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        s.BufferRoutine = DiskWriteRoutine;
        s.FlushRoutine = nullptr;
    } else {
        s.BufferRoutine = DeviceWriteRoutine;
        s.FlushRoutine = S_ISCHR(st.st_mode) ? DeviceWriteRoutine : nullptr;
    }
    s.CloseRoutine = DiskCloseRoutine;
    return 0;
}

}  // namespace files
