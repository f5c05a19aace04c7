// Many callers at once on the form's own socket, served as a sysop serves it: the form under
// systemd-socket-activate on a free loopback port, each caller telling its size and type at once
// (80x25, xterm-256color), waiting for the pause prompt, pasting its answers under a handle of its
// own and reading to the end of the call. At the prompt every form is measured (RSS and PSS from
// /proc's smaps_rollup). For the tests and the benchmarks alike.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pty {

struct ManyCallers {
    bool Ran = false;
    std::string Why;  // when it did not run: what is missing or failed
    int Connected = 0;
    int Exact = 0;    // application files byte for byte what the answers make
    int Credits = 0;  // calls that were sent the credits
    std::vector<long> Rss, Pss;  // kB, one per form, at the prompt
    size_t Bytes = 0;            // over all the sockets, to the callers
};

ManyCallers CallAtOnce(int count, const std::string& advert);

}  // namespace pty
