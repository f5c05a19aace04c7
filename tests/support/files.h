// Files as the tests handle them: whole contents in and out, a program found on PATH, a
// temporary folder.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace support {

// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Every byte a descriptor gives until its end, e.g. a pipe's until the writer closes it.
std::string ReadAll(int fd);
// Makes or replaces the file with exactly these bytes.
void WriteFile(const std::string& path, std::string_view bytes);
// The names in a folder, "." and ".." left out.
std::set<std::string> FilesIn(const std::string& dir);
// The full path of an executable `name` on PATH (then /usr/bin, /bin, /usr/sbin, /sbin), or
// empty when there is none.
std::string FindTool(const char* name);
// A new empty folder in $TMPDIR (or /tmp) whose name starts with `prefix`; the test stops the
// process when it cannot be made, since nothing after it could run.
std::string MakeTempFolder(const char* prefix);

// Waits until `done` holds, looking again each time something in `folder` changes (a file in it
// made, written, moved or removed: inotify); false once `wait` passed without it.
bool AwaitChangeIn(const std::string& folder, const std::function<bool()>& done,
                   std::chrono::milliseconds wait);

}  // namespace support
