#pragma once

#include "bench/ChildProcess.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace bench {

// The destinations behind the proxy, all on 127.0.0.1:
//  - echo: sends back every byte until the client ends its sending, then closes;
//  - source: reads an 8-byte length (host order), sends that many bytes of stream seed 0, then closes on EOF;
//  - sink: reads an 8-byte length and that many bytes, checks them against stream seed 0, answers one byte
//    (1 when every byte matched, else 0), then closes on EOF;
//  - http: reads a request up to its blank line, answers HTTP/1.0 200 with a body of kHttpBodyBytes bytes of
//    stream seed 0, and ends its sending, as a web server behind a browser's proxy would.
struct TargetPorts {
    std::uint16_t echo = 0;
    std::uint16_t source = 0;
    std::uint16_t sink = 0;
    std::uint16_t http = 0;
};

constexpr std::size_t kHttpBodyBytes = 16 * 1024;

// The targets run in a child process of their own, so that their descriptors do not count against the load
// client's limit and their CPU time shows apart. Start it before the calling process creates threads.
class TargetProcess {
public:
    bool start();
    void stop();
    const TargetPorts& ports() const { return ports_; }

private:
    ChildProcess child_; // ends when its control pipe reports end of file
    TargetPorts ports_;
};

} // namespace bench
