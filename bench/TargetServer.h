#pragma once

#include <cstdint>
#include <sys/types.h>

namespace bench {

// The destinations behind the proxy, all on 127.0.0.1:
//  - echo: sends back every byte until the client ends its sending, then closes;
//  - source: reads an 8-byte length (host order), sends that many bytes of stream seed 0, then closes on EOF;
//  - sink: reads an 8-byte length and that many bytes, checks them against stream seed 0, answers one byte
//    (1 when every byte matched, else 0), then closes on EOF.
struct TargetPorts {
    std::uint16_t echo = 0;
    std::uint16_t source = 0;
    std::uint16_t sink = 0;
};

// The targets run in a child process of their own, so that their descriptors do not count against the load
// client's limit and their CPU time shows apart. Start it before the calling process creates threads.
class TargetProcess {
public:
    TargetProcess() = default;
    TargetProcess(const TargetProcess&) = delete;
    TargetProcess& operator=(const TargetProcess&) = delete;
    ~TargetProcess();

    bool start();
    void stop();
    const TargetPorts& ports() const { return ports_; }

private:
    pid_t pid_ = -1;
    int control_ = -1; // the child ends when this pipe reports end of file
    TargetPorts ports_;
};

} // namespace bench
