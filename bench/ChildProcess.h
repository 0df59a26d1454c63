#pragma once

#include <cstddef>
#include <functional>
#include <sys/types.h>

namespace bench {

// A forked helper process: it reports once over a pipe that it is ready, then runs until the parent closes
// its control pipe (end of file on `control`).
class ChildProcess {
public:
    using Body = std::function<void(int control, int report)>;

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Forks; the child runs `body`, which must end the process itself. The parent waits for exactly `size`
    // bytes of report into `report`; false, with the child stopped, when they do not come.
    bool start(const Body& body, void* report, std::size_t size);
    // Closes the control pipe and waits for the child to end.
    void stop();

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int control_ = -1;
};

} // namespace bench
