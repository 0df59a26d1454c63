#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

using Clock = std::chrono::steady_clock;

// Every wait in these tests ends by this bound; reaching it fails the test rather than hanging it.
constexpr std::chrono::seconds kBound{60};

// A child process with pipes on its standard input, output and error; killed if still running at the end.
class ChildProcess {
public:
    // argv[0] is looked up in PATH when it holds no slash.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void writeInputAndClose(const std::string& text);
    // Reads standard output until it holds a line matching `count` lines that start with `prefix`;
    // false when the output ended or the bound passed first.
    bool awaitLines(const std::string& prefix, std::size_t count);
    // Reads both outputs to their end, then reaps the child. nullopt when the bound passed first.
    std::optional<int> finish();
    void signal(int number) const;
    // False once the child has ended (it is not reaped here).
    bool running() const;
    // Waits up to timeoutMs for the child to end, without reaping it; true when it has ended.
    bool endsWithin(int timeoutMs) const;

    // The read end of the pipe on its standard output, for a test that looks at what is left unread.
    int outputPipe() const { return outFd_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    bool readSome(int timeoutMs);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    bool reaped_ = false;
};

struct RunResult {
    int status = -1; // exit status, or -1 when the process did not end within the bound
    std::string out, err;
};

RunResult runProcess(const std::vector<std::string>& argv, const std::string& input = {});

// A folder of the test's own under the system's temporary folder, removed with all it holds at the end;
// empty() when none could be made.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }

private:
    std::filesystem::path path_;
};

} // namespace apptest
