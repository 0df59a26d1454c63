/*
 * Runs a server program as a child process over a fresh temporary directory. start() registers two
 * ports by running the program's add command twice, then launches its serve command and reads the
 * output until both ports are announced. stop() undoes whatever start() reached, so it also cleans
 * up after a start that failed halfway, and the destructor calls it.
 */
#include "bench/RunnerProcess.h"

#include "bench/Net.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// Runs the program with `args`, `input` on its standard input and its standard output on `out` (-1: none).
pid_t spawn(const std::string& program, std::vector<std::string> args, const std::string& input, int out) {
    // Close-on-exec keeps the raw pipe ends out of the new program. dup2() leaves the flag off on
    // descriptor 0, so the program sees end of input once the parent closes its write end.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(out >= 0 ? out : null, 1);
        dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        // The pointers borrow the strings in args, which stay alive until execv() replaces the
        // process.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Leaves without running the exit handlers or flushing the stdio buffers inherited from
        // the parent.
        _exit(127);
    }
    close(in[0]);
    // A short write shows as the child's failure exit status.
    ssize_t written = input.empty() ? 0 : write(in[1], input.data(), input.size());
    static_cast<void>(written);
    close(in[1]);
    return pid;
}

bool runToEnd(const std::string& program, std::vector<std::string> args, const std::string& input = {}) {
    pid_t pid = spawn(program, std::move(args), input, -1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the runner's output until `count` "listening" lines came, within ten seconds.
bool awaitListening(int fd, int count) {
    // The whole output is kept and searched again on each pass, because one read may end in the
    // middle of a line.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::size_t seen = 0;
        for (std::size_t at = 0; (at = text.find(": listening", at)) != std::string::npos; ++at)
            ++seen;
        if (static_cast<int>(seen) >= count)
            return true;
        if (text.find(": failed") != std::string::npos || std::chrono::steady_clock::now() > deadline)
            return false;
        // Waiting at most 200 ms at a time keeps the deadline checked while the runner is silent.
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (poll(&p, 1, 200) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
}

} // namespace

RunnerProcess::~RunnerProcess() {
    stop();
}

bool RunnerProcess::start(const std::string& program, const std::string& user, const std::string& pass) {
    // mkdtemp() writes the final name into this array, so it cannot be a string literal.
    char dirTemplate[] = "/tmp/orvanel5-churn.XXXXXX";
    if (!mkdtemp(dirTemplate))
        return false;
    dir_ = dirTemplate;
    const std::string db = dir_ + "/cvor.db";
    openPort_ = closedLoopbackPort();
    securedPort_ = closedLoopbackPort();
    // The password goes in through standard input and so does not appear on the command line.
    if (!runToEnd(program, {"--db", db, "add", std::to_string(openPort_)}) ||
        !runToEnd(program, {"--db", db, "add", std::to_string(securedPort_), "--user", user}, pass + "\n"))
        return false;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_ = spawn(program, {"--db", db, "serve"}, {}, out[1]);
    // While the parent held this write end, a runner that exits early would never show as end of
    // stream on output_.
    close(out[1]);
    output_ = out[0];
    return pid_ > 0 && awaitListening(output_, 2);
}

void RunnerProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Gives the runner up to 100 waits of 100 ms, about ten seconds, to end by itself.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A child already reaped by the loop no longer exists, so the probe with signal 0 fails
        // and SIGKILL is left for a survivor.
        if (kill(pid_, 0) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    if (output_ >= 0)
        close(output_);
    output_ = -1;
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    dir_.clear();
}

} // namespace bench
