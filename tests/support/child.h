// Code that ends its process (a stop, an exit) run in a child process, so the test goes on.
#pragma once

#include <functional>
#include <string>

namespace support {

// How a child ended and what it wrote to standard output.
struct ChildResult {
    bool Exited = false;  // ended by exit, not by a signal
    int Status = -1;      // the exit status when Exited
    std::string Out;
};

// Runs `body` in a child process with standard output on a pipe and waits for it to end. A body
// that returns ends the child with status 200, so a stop that never came shows as one.
ChildResult RunInChild(const std::function<void()>& body);

}  // namespace support
