#pragma once

#include "bench/ChildProcess.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace bench {

// The engine's listeners (TSocks5) hosted in a child process of their own, so that the peak RSS, threads
// and descriptors read from /proc are the server's alone. Start it before the calling process creates
// threads.
class EngineProcess {
public:
    // An open port and a port secured with user/pass in the salted credential form; true once both listen.
    bool start(const std::string& user, const std::string& pass);
    void stop();

    pid_t pid() const { return child_.pid(); }
    std::uint16_t openPort() const { return openPort_; }
    std::uint16_t securedPort() const { return securedPort_; }

private:
    ChildProcess child_;
    std::uint16_t openPort_ = 0;
    std::uint16_t securedPort_ = 0;
};

} // namespace bench
