// quivet-collect [--list] [--remove-empty] FOLDER ARCHIVE: moves every finished application out
// of the form's folder into an archive, each beside a copy for reading; prints one line for each
// file it moves. A program of its own, started by a timer or cron while callers are on: it calls
// the system directly (its tests run it as a process on real files), keeps its texts in fixed
// buffers and ends with a status.
//
// A run opens its application file, then locks it (flock, exclusive) and empties it, and holds it
// so to its close; the answers are written last. The collector must therefore see a run that has
// opened the file and not locked it yet, as well as one that holds it. It holds a file it takes
// in two ways, from just before its last look at the bytes to just after they are out of the
// folder (the rename; across file systems the copy and the removal):
// - a write lease (F_SETLEASE F_WRLCK), granted only while nobody else has the file open. While it
//   lasts every open of the file fails at once with EWOULDBLOCK: the form opens without waiting
//   and stops with status 11, as when another run holds the file. A run can then never be left
//   with the archived file open.
// - the form's own flock, LOCK_EX | LOCK_NB, which alone holds where the lease is not granted
//   (the collector is not the file's owner and lacks CAP_LEASE, or the file system has no leases):
//   then a run that opened the file before the rename and locks it after the collector let go
//   writes its answers into the archived original (the copy for reading keeps the earlier ones),
//   and --remove-empty removes nothing.
// Both end with the close. A file no application is never held at all: each is read first
// without a hold, and judged again under it. Neither hold keeps the name: the rename and the
// removal can only name the file, so what they took is checked to be the file held before the
// move is said, and anything else goes back.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "collect/collect.h"
#include "form/advert.h"

namespace collect {

namespace {

enum Status : int {
    Collected = 0,   // everything there was to collect (perhaps nothing)
    SomeFailed = 1,  // a file could not be looked at, moved or copied; each one said
    Refused = 2,     // wrong arguments, or a folder that cannot be used; nothing was done
};

// Names an archived application may get: its stamp alone, then with .2, .3, ...
constexpr int MostNamesTried = 1000;
// The stamp: the handle's name, the time the application was finished and a count.
constexpr int StampCapacity = PathCapacity + sizeof(".YYYY-MM-DDTHH-MM-SS.1000.txt");

struct Collector {
    bool List;
    bool RemoveEmpty;
    const char* Folder;  // as given, for the lines printed
    const char* Archive;
    int FolderFd;
    int ArchiveFd;
    bool HasAdvert;  // the advert's file, by whatever link it is reached
    dev_t AdvertDevice;
    ino_t AdvertInode;
    sigset_t Stops;  // held back while a file is being moved
    int Status;
};

constinit Collector C{};

// The file being looked at. Bytes[0, Length) is what it held when last read.
struct Candidate {
    int Fd;
    struct stat St;
    bool Leased;
    int Length;
    uint8_t Bytes[ApplicationCapacity + 1];
};

constinit Candidate File{};
// Its place beneath the folder, and the folder walk's own path.
constinit char Path[PathCapacity]{};
constinit char Readable[ReadableCapacity]{};

void Failed(const char* base, const char* rel, const char* what, int err) {
    std::fprintf(stderr, "quivet-collect: %s%s%s: %s: %s\n", base, rel[0] ? "/" : "", rel, what,
                 strerror(err));
    C.Status = SomeFailed;
}

// The place of `name` in the archive folder that mirrors Path's, for the lines printed.
void ArchivedPath(const char* name, char* out, size_t capacity) {
    const char* slash = strrchr(Path, '/');
    int folder = slash ? static_cast<int>(slash - Path) + 1 : 0;
    std::snprintf(out, capacity, "%.*s%s", folder, Path, name);
}

void FailedInArchive(const char* name, const char* what, int err) {
    char shown[PathCapacity + StampCapacity + 4];
    ArchivedPath(name, shown, sizeof shown);
    Failed(C.Archive, shown, what, err);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `dirFd` is still the very file `st` describes.
bool StillThere(int dirFd, const char* name, const struct stat& st) {
    struct stat now {};
    return fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st);
}

// Reads the file from its start, at most one byte more than an application may hold; the count,
// or -1 with errno.
int ReadWhole(Candidate& f) {
    int n = 0;
    while (n <= ApplicationCapacity) {
        ssize_t got = pread(f.Fd, f.Bytes + n, static_cast<size_t>(ApplicationCapacity + 1 - n), n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        n += static_cast<int>(got);
    }
    return n;
}

bool WriteAll(int fd, const void* bytes, int length) {
    const char* at = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t n = write(fd, at, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        at += n;
        length -= static_cast<int>(n);
    }
    return true;
}

enum class Kind { Other, Empty, Application };

// A file with a second name is no run's: a run could reach the archived file by the other.
Kind KindOf(const Candidate& f, const char* name) {
    if (!S_ISREG(f.St.st_mode) || f.St.st_nlink != 1) return Kind::Other;
    if (f.Length == 0) return Kind::Empty;
    if (f.Length <= ApplicationCapacity && IsCompleteApplication(f.Bytes, f.Length, name))
        return Kind::Application;
    return Kind::Other;
}

enum class Hold { Held, InUse, Failed };

// Takes the lease where the system grants it, then the form's lock.
Hold TakeHold(Candidate& f) {
    f.Leased = fcntl(f.Fd, F_SETLEASE, F_WRLCK) == 0;
    if (!f.Leased && errno == EAGAIN) return Hold::InUse;  // open elsewhere
    while (flock(f.Fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Hold::InUse;
        if (errno != EINTR) return Hold::Failed;
    }
    return Hold::Held;
}

// The archive's folder for the application at Path: the same sub-folders as in the form's folder,
// made where missing. Its descriptor, or -1 (said).
int ArchiveFolderFor(const char* rel) {
    char names[PathCapacity];
    strcpy(names, rel);
    int at = openat(C.ArchiveFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        Failed(C.Archive, "", "open", errno);
        return -1;
    }
    for (char* name = names;;) {
        char* slash = strchr(name, '/');
        if (!slash) return at;
        *slash = '\0';
        if (name[0] != '\0') {
            if (mkdirat(at, name, 0777) != 0 && errno != EEXIST) {
                Failed(C.Archive, names, "mkdir", errno);
                close(at);
                return -1;
            }
            int sub = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) Failed(C.Archive, names, "open", errno);
            close(at);
            if (sub < 0) return -1;
            at = sub;
        }
        *slash = '/';
        name = slash + 1;
    }
}

// `name`.YYYY-MM-DDTHH-MM-SS: the handle and the time the application was finished (its last
// write, local time), and from the second name on .2, .3, ... (count).
void MakeStamp(const char* name, const struct stat& st, int count, char* stamp) {
    struct tm t {};
    localtime_r(&st.st_mtim.tv_sec, &t);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H-%M-%S", &t);
    if (count == 1)
        std::snprintf(stamp, StampCapacity, "%s.%s", name, when);
    else
        std::snprintf(stamp, StampCapacity, "%s.%s.%d", name, when, count);
}

bool KeepTimes(int fd, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return futimens(fd, times) == 0;
}

// Makes `target` in the archive a new file holding `bytes`, with the original's mode, times and,
// where the collector may give it (as root), owner; -1 with errno (EEXIST: the name is taken).
int MakeArchived(int archiveDir, const char* target, const void* bytes, int length,
                 const struct stat& st) {
    const mode_t mode = st.st_mode & 0666;
    int out =
        openat(archiveDir, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) return -1;
    if (fchown(out, st.st_uid, st.st_gid) != 0) {
        // Not root: the file is the collector's, as is the rest of the archive.
    }
    bool written = fchmod(out, mode) == 0 && WriteAll(out, bytes, length) && KeepTimes(out, st) &&
                   fsync(out) == 0;
    int err = errno;
    if (close(out) != 0 && written) {
        written = false;
        err = errno;
    }
    if (written) return 0;
    unlinkat(archiveDir, target, 0);
    errno = err;
    return -1;
}

enum class Placed { Done, Taken, Failed };

// A name beside the stamp in the form's folder: the stamp, then with .2, .3, ...
constexpr int SpareCapacity = StampCapacity + sizeof(".1000");

// Renames `from` in `fromDir` to the first of `stamp`, `stamp`.2, `stamp`.3, ... free in `dirFd`;
// the name it got in `got`. False with errno.
bool RenameToFree(int fromDir, const char* from, int dirFd, const char* stamp, char* got) {
    for (int count = 1; count <= MostNamesTried; ++count) {
        if (count == 1)
            std::snprintf(got, SpareCapacity, "%s", stamp);
        else
            std::snprintf(got, SpareCapacity, "%s.%d", stamp, count);
        if (renameat2(fromDir, from, dirFd, got, RENAME_NOREPLACE) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// Something other than the file held was taken from its name: whoever may write the folder can
// put a symlink or another file there between the checks, made through the held descriptor, and
// the rename or removal, which can only name it. What was taken now stands at `from` in `fromDir`;
// it goes back to its name, or where that is taken again, into the folder beside it under a free
// name after `stamp` (when given); else it stays where it is. Each case is said in a line of its
// own.
void PutBack(int fromDir, const char* from, const char* fromBase, int dirFd, const char* name,
             const char* stamp) {
    char shown[PathCapacity + SpareCapacity + 4];
    char spare[SpareCapacity];
    const char* base = "";
    const char* how = "put back";
    if (renameat2(fromDir, from, dirFd, name, RENAME_NOREPLACE) == 0) {
        shown[0] = '\0';
    } else if (stamp && RenameToFree(fromDir, from, dirFd, stamp, spare)) {
        ArchivedPath(spare, shown, sizeof shown);
        base = C.Folder;
        how = "put back as ";
    } else {
        ArchivedPath(from, shown, sizeof shown);
        base = fromBase;
        how = "left as ";
    }
    std::fprintf(stderr, "quivet-collect: %s/%s: replaced while it was collected; %s%s%s%s\n",
                 C.Folder, Path, how, base, base[0] ? "/" : "", shown);
    C.Status = SomeFailed;
}

// Removes the original, across file systems, only if its name is still the file held. The name
// is first renamed aside in the same folder, to a free name after `stamp`, and what then stands
// there is checked before it is removed, so a name swapped at the last moment is never the one
// removed.
Placed RemoveOriginal(const Candidate& f, int dirFd, const char* name, const char* stamp) {
    char aside[SpareCapacity];
    if (!RenameToFree(dirFd, name, dirFd, stamp, aside)) {
        // ENOENT: renamed away since it was opened, as when it is gone before the open.
        if (errno != ENOENT) Failed(C.Folder, Path, "rename", errno);
        return Placed::Failed;
    }
    // Not by a run, which never replaces a file.
    if (!StillThere(dirFd, aside, f.St)) {
        PutBack(dirFd, aside, C.Folder, dirFd, name, nullptr);
        return Placed::Failed;
    }
    if (unlinkat(dirFd, aside, 0) != 0) {
        Failed(C.Folder, Path, "remove", errno);
        if (renameat2(dirFd, aside, dirFd, name, RENAME_NOREPLACE) != 0) {
            // Left under the name aside: a later pass passes it over, as it names no handle.
        }
        return Placed::Failed;
    }
    return Placed::Done;
}

// Across file systems: the bytes as read under the hold into a new file in the archive, safe on
// the disk, then the original removed. The hold keeps every run away meanwhile.
Placed CopyThenRemove(Candidate& f, int dirFd, const char* name, int archiveDir,
                      const char* target) {
    if (MakeArchived(archiveDir, target, f.Bytes, f.Length, f.St) != 0) {
        if (errno == EEXIST) return Placed::Taken;
        FailedInArchive(target, "copy", errno);
        return Placed::Failed;
    }
    if (fsync(archiveDir) != 0) {
        FailedInArchive(target, "fsync", errno);
    } else if (RemoveOriginal(f, dirFd, name, target) == Placed::Done) {
        return Placed::Done;
    }
    unlinkat(archiveDir, target, 0);
    return Placed::Failed;
}

Placed Place(Candidate& f, int dirFd, const char* name, int archiveDir, const char* target) {
    if (renameat2(dirFd, name, archiveDir, target, RENAME_NOREPLACE) == 0) {
        // The rename took whatever the name held by then: only the file held may stay.
        if (StillThere(archiveDir, target, f.St)) return Placed::Done;
        PutBack(archiveDir, target, C.Archive, dirFd, name, target);
        return Placed::Failed;
    }
    if (errno == EEXIST) return Placed::Taken;
    // Renamed away since it was opened, as when it is gone before the open: nothing to do here.
    if (errno == ENOENT) return Placed::Failed;
    // EINVAL: a file system that cannot rename without replacing.
    if (errno == EXDEV || errno == EINVAL)
        return CopyThenRemove(f, dirFd, name, archiveDir, target);
    Failed(C.Folder, Path, "rename", errno);
    return Placed::Failed;
}

void MoveApplication(Candidate& f, int dirFd, const char* name) {
    if (C.List) {
        std::printf("would move %s/%s\n", C.Folder, Path);
        return;
    }
    int archiveDir = ArchiveFolderFor(Path);
    if (archiveDir < 0) return;
    char target[StampCapacity];
    char readable[StampCapacity + 4];
    Placed placed = Placed::Taken;
    for (int count = 1; count <= MostNamesTried && placed == Placed::Taken; ++count) {
        MakeStamp(name, f.St, count, target);
        std::snprintf(readable, sizeof readable, "%s.txt", target);
        struct stat st {};
        if (fstatat(archiveDir, readable, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        placed = Place(f, dirFd, name, archiveDir, target);
    }
    if (placed == Placed::Taken) Failed(C.Folder, Path, "no free name in the archive", EEXIST);
    if (placed != Placed::Done) {
        close(archiveDir);
        return;
    }
    // Out of the folder: no run can reach it any more, and the holds end here.
    close(f.Fd);
    f.Fd = -1;
    char shown[PathCapacity + StampCapacity + 4];
    ArchivedPath(target, shown, sizeof shown);
    int length = ToReadable(f.Bytes, f.Length, Readable);
    if (MakeArchived(archiveDir, readable, Readable, length, f.St) != 0)
        FailedInArchive(readable, "copy for reading", errno);
    close(archiveDir);
    std::printf("moved %s/%s -> %s/%s\n", C.Folder, Path, C.Archive, shown);
}

void RemoveEmpty(const Candidate& f, int dirFd, const char* name) {
    if (C.List) {
        std::printf("would remove %s/%s (empty)\n", C.Folder, Path);
        return;
    }
    if (!StillThere(dirFd, name, f.St)) return;
    if (unlinkat(dirFd, name, 0) != 0) return Failed(C.Folder, Path, "remove", errno);
    std::printf("removed %s/%s (empty)\n", C.Folder, Path);
}

void Examine(Candidate& f, int dirFd, const char* name) {
    if (fstat(f.Fd, &f.St) != 0) return Failed(C.Folder, Path, "fstat", errno);
    if (!S_ISREG(f.St.st_mode)) return;
    if (C.HasAdvert && f.St.st_dev == C.AdvertDevice && f.St.st_ino == C.AdvertInode) return;
    if ((f.Length = ReadWhole(f)) < 0) return Failed(C.Folder, Path, "read", errno);
    Kind kind = KindOf(f, name);
    if (kind == Kind::Other || (kind == Kind::Empty && !C.RemoveEmpty)) return;
    Hold hold = TakeHold(f);
    if (hold == Hold::Failed) return Failed(C.Folder, Path, "flock", errno);
    if (hold == Hold::InUse) return;
    // Under the hold: a run may have written it since it was read.
    if (fstat(f.Fd, &f.St) != 0) return Failed(C.Folder, Path, "fstat", errno);
    if ((f.Length = ReadWhole(f)) < 0) return Failed(C.Folder, Path, "read", errno);
    kind = KindOf(f, name);
    if (kind == Kind::Application) MoveApplication(f, dirFd, name);
    // An empty file is removed only where the lease proved that no run has it open.
    if (kind == Kind::Empty && C.RemoveEmpty && f.Leased) RemoveEmpty(f, dirFd, name);
}

void CollectFile(int dirFd, const char* name) {
    Candidate& f = File;
    // No open waits, none follows a symlink, and none may make a terminal the collector's.
    f.Fd = openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (f.Fd < 0) {
        // Gone, a symlink now, or held by another collector's lease: nothing to do here.
        if (errno != ENOENT && errno != ELOOP && errno != EWOULDBLOCK)
            Failed(C.Folder, Path, "open", errno);
        return;
    }
    // A stop request waits until the file is wholly moved, with its copy for reading.
    sigprocmask(SIG_BLOCK, &C.Stops, nullptr);
    Examine(f, dirFd, name);
    if (f.Fd >= 0) close(f.Fd);
    f.Fd = -1;
    std::fflush(stdout);
    sigprocmask(SIG_UNBLOCK, &C.Stops, nullptr);
}

// Walks the folder `dirFd`, which is Path[0, length) beneath the form's folder, and every
// sub-folder in it, never following a symlink. Names too long to be a handle's are passed over.
void Walk(int dirFd, int length) {
    int own = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = own < 0 ? nullptr : fdopendir(own);
    if (!dir) {
        Failed(C.Folder, Path, "open", errno);
        if (own >= 0) close(own);
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0) Failed(C.Folder, Path, "read", errno);
            break;
        }
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (length == 0 && strcmp(name, form::AdvertName) == 0) continue;
        int start = length > 0 ? length + 1 : 0;
        int size = static_cast<int>(strlen(name));
        if (start + size >= PathCapacity) continue;
        if (length > 0) Path[length] = '/';
        memcpy(Path + start, name, static_cast<size_t>(size) + 1);
        struct stat st {};
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) Failed(C.Folder, Path, "stat", errno);
        } else if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                Walk(sub, start + size);
                close(sub);
            } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
                Failed(C.Folder, Path, "open", errno);
            }
        } else if (S_ISREG(st.st_mode)) {
            CollectFile(dirFd, name);
        }
        Path[length] = '\0';
    }
    closedir(dir);
}

// 1 when the folder `inner` is the folder `outer` describes or lies beneath it, 0 when not, -1
// with errno when the way up cannot be followed.
int LiesWithin(int inner, const struct stat& outer) {
    int at = openat(inner, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat below {};
    for (bool first = true; at >= 0; first = false) {
        struct stat here {};
        if (fstat(at, &here) != 0) break;
        bool root = !first && SameFile(here, below);  // the root is its own ".."
        if (root || SameFile(here, outer)) {
            close(at);
            return root ? 0 : 1;
        }
        below = here;
        int above = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        int err = errno;
        close(at);
        errno = err;
        at = above;
    }
    int err = errno;
    if (at >= 0) close(at);
    errno = err;
    return -1;
}

void TrimSlashes(char* path) {
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') path[--n] = '\0';
}

int Usage() {
    std::fprintf(stderr, "usage: quivet-collect [--list] [--remove-empty] FOLDER ARCHIVE\n");
    return Refused;
}

int OpenFolder(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) std::fprintf(stderr, "quivet-collect: %s: %s\n", path, strerror(errno));
    return fd;
}

int Run(int argc, char** argv) {
    char* folders[2] = {};
    int given = 0;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (options && strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && strcmp(arg, "--list") == 0) {
            C.List = true;
        } else if (options && strcmp(arg, "--remove-empty") == 0) {
            C.RemoveEmpty = true;
        } else if (options && arg[0] == '-' && arg[1] != '\0') {
            std::fprintf(stderr, "quivet-collect: unknown option %s\n", arg);
            return Usage();
        } else if (given < 2) {
            folders[given++] = arg;
        } else {
            return Usage();
        }
    }
    if (given != 2) return Usage();
    TrimSlashes(folders[0]);
    TrimSlashes(folders[1]);
    C.Folder = folders[0];
    C.Archive = folders[1];

    // A lease broken by a run's open is let go at the close; its notice must not end the program.
    signal(SIGIO, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sigemptyset(&C.Stops);
    constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int signo : StopSignals) sigaddset(&C.Stops, signo);

    if ((C.FolderFd = OpenFolder(C.Folder)) < 0) return Refused;
    if ((C.ArchiveFd = OpenFolder(C.Archive)) < 0) return Refused;
    struct stat folder {};
    if (fstat(C.FolderFd, &folder) != 0) {
        std::fprintf(stderr, "quivet-collect: %s: %s\n", C.Folder, strerror(errno));
        return Refused;
    }
    int within = LiesWithin(C.ArchiveFd, folder);
    if (within != 0) {
        if (within > 0)
            std::fprintf(stderr,
                         "quivet-collect: the archive %s lies in the form's folder %s, where a "
                         "caller's handle could reach it\n",
                         C.Archive, C.Folder);
        else
            std::fprintf(stderr, "quivet-collect: %s: %s\n", C.Archive, strerror(errno));
        return Refused;
    }
    struct stat advert {};
    if (fstatat(C.FolderFd, form::AdvertName, &advert, 0) == 0) {
        C.HasAdvert = true;
        C.AdvertDevice = advert.st_dev;
        C.AdvertInode = advert.st_ino;
    }

    Walk(C.FolderFd, 0);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "quivet-collect: standard output: %s\n", strerror(errno));
        C.Status = SomeFailed;
    }
    return C.Status;
}

}  // namespace

}  // namespace collect

int main(int argc, char** argv) { return collect::Run(argc, argv); }
