// What only tests reach in the disk-file routines: the one seam through which they call the
// operating system, so a test can make any call fail with any errno, and the errno mapping. The
// program itself includes disk.h alone.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "files/disk.h"

namespace files {

// The operating-system calls of the file layer. The real ones are in place until a test replaces
// entries.
struct DiskCalls {
    int (*Open)(const char* path, int flags, mode_t mode);  // names that may lead anywhere
    // openat2 from the current folder with RESOLVE_BENEATH; ENOSYS or EPERM (a kernel or a sandbox
    // without it) makes the layer resolve the name itself, through OpenAt.
    int (*OpenBeneath)(const char* path, int flags, mode_t mode);
    int (*OpenAt)(int dirfd, const char* name, int flags, mode_t mode);
    ssize_t (*Read)(int fd, void* buf, size_t count);
    ssize_t (*Write)(int fd, const void* buf, size_t count);
    int (*Close)(int fd);
    int (*Fstat)(int fd, struct stat* st);
    int (*SetFlags)(int fd, int flags);  // fcntl F_SETFL
    int (*Truncate)(int fd, off_t length);
    int (*Lock)(int fd, int operation);  // flock
    int (*Poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
    int (*Duplicate)(int fd);  // fcntl F_DUPFD_CLOEXEC, above the standard handles
};
// The table the file layer calls through, for a test to replace entries in or the whole of.
DiskCalls& DiskCallsForTests();
// Puts the real calls back, and closes and forgets the file kept from writing.
void ResetDiskCalls();

// errno to IoStatus: passes through, except device faults (EROFS 150, ENOMEDIUM/ENXIO/ENODEV
// 152, EIO 162).
uint16_t ErrorCode(int err);

}  // namespace files
