#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace bench {

// `orvanel5d serve` over a throwaway database with one open port and one port protected by user/pass, as a
// separate process whose threads, descriptors and memory can be read from /proc.
class RunnerProcess {
public:
    RunnerProcess() = default;
    RunnerProcess(const RunnerProcess&) = delete;
    RunnerProcess& operator=(const RunnerProcess&) = delete;
    ~RunnerProcess();

    // True once both ports listen.
    bool start(const std::string& program, const std::string& user, const std::string& pass);
    // SIGTERM, a bounded wait, then SIGKILL; removes the database.
    void stop();

    pid_t pid() const { return pid_; }
    std::uint16_t openPort() const { return openPort_; }
    std::uint16_t securedPort() const { return securedPort_; }

private:
    pid_t pid_ = -1;
    int output_ = -1; // the runner's standard output, where it says which ports listen
    std::string dir_;
    std::uint16_t openPort_ = 0;
    std::uint16_t securedPort_ = 0;
};

} // namespace bench
