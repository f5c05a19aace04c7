// Disk-file routines of TextStream over POSIX file descriptors. Every call they make to the
// operating system goes through one seam, which tests reach through disk_test_helper.h.
#pragma once

#include <cstdint>

#include "files/text_stream.h"

namespace files {

// The open routine that BindName installs.
uint16_t DiskOpenRoutine(TextStream& s);

// Keeps the file that stream `s` has open (the advert) from being created for writing later in
// the run: a name that leads to that same file, by any link, is refused with EACCES before
// anything is emptied. A failure to examine the file goes to IoStatus.
void KeepFromWriting(const TextStream& s);

// Called after a device write routine has written to handle `fd` (so the console can tell when
// the terminal was written behind its back). Null by default.
using DeviceWriteHook = void (*)(int fd);
void SetDeviceWriteHook(DeviceWriteHook hook);

}  // namespace files
