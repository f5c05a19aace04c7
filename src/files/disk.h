// Disk-file routines of TextStream over POSIX file descriptors. Every call they make to the
// operating system goes through its seam (os/os.h).
// May not return: a call cut short by a stop request, or a wait of one in which the console meets
// a Ctrl-Break, ends the run there (run/stop.h); the bytes a write routine hands over stay in the
// buffer until the write has taken them, so the stop's own write-out still finds them.
#pragma once

#include <cstdint>

#include "files/text_stream.h"

namespace files {

// The open routine that BindName installs. A create for writing that is refused notes its cause
// in the words of the call's record (run::NoteCause), for the file the program creates, the one
// the handle names: 11 "another call is writing this handle"; 13 (EACCES) "handle names the
// advert" (a name that leads to the kept file, whoever owns it and whatever its mode), "handle
// names another user's file", "handle names a read-only file" (the run's own) or, with no file
// there, "folder not writable"; 18 "handle leads out of the folder". After a device write routine
// has written to a handle, it tells run::DeviceWritten which.
uint16_t DiskOpenRoutine(TextStream& s);

// Keeps the file that stream `s` has open (the advert) from being created for writing later in
// the run, refused with EACCES before anything is made or emptied: a name that leads to that
// same file by any link, to the file its name leads to now (one renamed over it), or, where its
// name leads to nothing any more, to that folder entry. A descriptor of its own holds the file open
// to the end of the run (the stream is closed as ever), so its inode number is never another
// file's. One file is kept at a time: keeping another lets the first go. A failure to examine the
// file or its folder, or to hold it, goes to IoStatus.
void KeepFromWriting(const TextStream& s);

// The bytes written to the last disk file created for writing (emptied first, so its size); -1
// before one, or when it is not a disk file (a FIFO, a device).
long WrittenSize();
// The name s is bound to as the file system has it (bytes from 0x7F on as UTF-8): path needs room
// for 3 * NameCapacity + 1 bytes.
void PathOfName(const TextStream& s, char* path);

}  // namespace files
