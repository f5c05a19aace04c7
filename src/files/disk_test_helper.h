// What only tests reach in the disk-file routines: the kept file's reset and the errno mapping.
// The program itself includes disk.h alone.
#pragma once

#include <cstdint>

#include "files/disk.h"

namespace files {

// Closes and forgets the file kept from writing. The system calls themselves are replaced through
// os/os_test_helper.h.
void ResetDiskForTests();

// errno to IoStatus: passes through, except device faults (EROFS 150, ENOMEDIUM/ENXIO/ENODEV
// 152, EIO 162).
uint16_t ErrorCode(int err);

}  // namespace files
