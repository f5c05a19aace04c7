// Disk-file routines of TextStream over POSIX file descriptors, and the one seam through which
// they call the operating system, so tests can make any call fail with any errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "files/text_stream.h"

namespace files {

// The operating-system calls of the file layer. Tests replace entries; ResetDiskCalls() puts the
// real ones back.
struct DiskCalls {
    int (*Open)(const char* path, int flags, mode_t mode);
    ssize_t (*Read)(int fd, void* buf, size_t count);
    ssize_t (*Write)(int fd, const void* buf, size_t count);
    int (*Close)(int fd);
    int (*Fstat)(int fd, struct stat* st);
};
extern DiskCalls Os;
void ResetDiskCalls();

// The open routine that BindName installs.
uint16_t DiskOpenRoutine(TextStream& s);

// errno to IoStatus: passes through, except device faults (EROFS 150, ENOMEDIUM/ENXIO/ENODEV
// 152, EIO 162).
uint16_t ErrorCode(int err);

// Handles 0, 1 and 2 are never closed.
constexpr int LastStandardHandle = 2;

// Called after a device write routine has written to handle `fd` (so the console can tell when
// the terminal was written behind its back). Null by default.
using DeviceWriteHook = void (*)(int fd);
void SetDeviceWriteHook(DeviceWriteHook hook);

}  // namespace files
