#include "core/log/LogFile.h"
#include "core/log/LogStream.h"

#include "ProcessSupport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe closed at the end of the test; the write end is the writer's descriptor.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    // Fills the pipe without blocking, through a description of its own.
    void fill() const {
        const int fd = ::open(("/proc/self/fd/" + std::to_string(writeEnd())).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    int fds[2] = {-1, -1};
};

std::vector<std::string> numberedLines(std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back("line " + std::to_string(i) + " " +
                        std::string(100, 'a' + static_cast<char>(i % 26)));
    return lines;
}

// A batch many times a pipe's size, read slowly in small pieces, arrives whole and in order although it is
// written a piece at a time.
TEST(LineWriter, ABatchLargerThanThePipeArrivesWhole) {
    Pipe pipe;
    LineWriter writer(pipe.writeEnd());
    const std::vector<std::string> lines = numberedLines(3000); // about 330 KB
    std::string expected;
    for (const std::string& line : lines)
        expected += line + '\n';

    std::string received;
    std::thread reader([&] {
        char buffer[1000];
        while (received.size() < expected.size()) {
            pollfd readable{pipe.readEnd(), POLLIN, 0};
            if (::poll(&readable, 1, 10'000) <= 0)
                return;
            const ssize_t n = ::read(pipe.readEnd(), buffer, sizeof buffer);
            if (n <= 0)
                return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    writer.write(lines);
    reader.join();
    EXPECT_EQ(received, expected);
    EXPECT_EQ(writer.linesGivenUp(), 0u);
}

// A pipe nobody reads: a write waiting on it ends once the bound set from another thread has passed, and the
// lines it could not write, and every later one, are counted, not waited for.
TEST(LineWriter, AWriteWaitingOnAnUnreadPipeGivesUpAtTheBound) {
    Pipe pipe;
    pipe.fill();
    LineWriter writer(pipe.writeEnd());
    constexpr std::size_t kLines = 40;
    auto written = std::async(std::launch::async, [&] { writer.write(numberedLines(kLines)); });
    EXPECT_EQ(written.wait_for(200ms), std::future_status::timeout) << "the pipe is full";

    const auto asked = Clock::now();
    writer.stopWaitingAfter(100ms);
    ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
    EXPECT_GE(Clock::now() - asked, 90ms);
    EXPECT_EQ(writer.linesGivenUp(), kLines);

    // Later lines go at once, even with room in the pipe again: the line cut above must not run into them.
    ASSERT_EQ(::fcntl(pipe.readEnd(), F_SETFL, O_NONBLOCK), 0);
    char drain[65536];
    while (::read(pipe.readEnd(), drain, sizeof drain) > 0) {
    }
    const auto later = Clock::now();
    writer.write(std::string("Stopped"));
    EXPECT_LT(Clock::now() - later, 1s);
    EXPECT_EQ(writer.linesGivenUp(), kLines + 1);
}

// With a bound set but a reader that keeps up, nothing is lost.
TEST(LineWriter, ABoundWithAReaderThatKeepsUpLosesNothing) {
    Pipe pipe;
    LineWriter writer(pipe.writeEnd());
    writer.stopWaitingAfter(10s);
    writer.write(numberedLines(10));
    writer.write(std::string("Stopped"));
    std::string received(65536, '\0');
    const ssize_t n = ::read(pipe.readEnd(), received.data(), received.size());
    ASSERT_GT(n, 0);
    received.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(received.substr(received.size() - 8), "Stopped\n");
    EXPECT_EQ(writer.linesGivenUp(), 0u);
}

// The lines of every file in `folder`, in no particular order.
std::vector<std::string> linesIn(const std::filesystem::path& folder) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
    }
    return lines;
}

// Moved away and opened anew again and again while threads write: every line lands whole in one file or
// another, none lost and none twice; lines written after the last reopen are in the new file.
TEST(LogFile, ReopenedWhileWritingLosesNoLine) {
    apptest::TemporaryFolder folder("orvanel-logfile");
    ASSERT_FALSE(folder.empty());
    const std::filesystem::path path = folder.path() / "serve.log";
    LogFile log(path.string());
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 2000;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < kLinesEach; ++i)
                log.writer()->write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                    std::string(static_cast<std::size_t>(i % 300), 'x'));
        });
    go = true;
    int moves = 0;
    for (; moves < 20; ++moves) {
        std::filesystem::rename(path, folder.path() / ("serve.log." + std::to_string(moves)));
        EXPECT_EQ(log.reopen(), "");
    }
    for (std::thread& writer : writers)
        writer.join();
    log.writer()->write(std::string("last"));

    std::set<std::string> seen;
    for (const std::string& line : linesIn(folder.path())) {
        EXPECT_TRUE(line == "last" || line.rfind("thread ", 0) == 0) << line;
        EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
    EXPECT_EQ(seen.size(), std::size_t{kThreads * kLinesEach + 1});
    std::ifstream current(path);
    std::string last;
    for (std::string line; std::getline(current, line);)
        last = line;
    EXPECT_EQ(last, "last");
}

// A file appended to keeps what it held; the new file is readable by its owner and group only, whatever the
// umask lets through; a path that cannot be opened stops the start, and one that cannot be opened again
// leaves the lines going to the file open before.
TEST(LogFile, OpensAppendingAndKeepsWritingWhenTheNewPathFails) {
    apptest::TemporaryFolder folder("orvanel-logfile");
    ASSERT_FALSE(folder.empty());
    const std::filesystem::path kept = folder.path() / "kept.log";
    std::ofstream(kept) << "before\n";
    {
        LogFile log(kept.string());
        log.writer()->write(std::string("after"));
    }
    std::ifstream keptFile(kept);
    std::string first, second;
    std::getline(keptFile, first);
    std::getline(keptFile, second);
    EXPECT_EQ(first + "|" + second, "before|after");

    const std::filesystem::path sub = folder.path() / "sub";
    std::filesystem::create_directory(sub);
    const std::filesystem::path path = sub / "serve.log";
    const mode_t umask = ::umask(0);
    LogFile log(path.string());
    ::umask(umask);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    log.writer()->write(std::string("one"));
    const std::filesystem::path moved = folder.path() / "moved.log";
    std::filesystem::rename(path, moved);
    std::filesystem::remove(sub);
    EXPECT_NE(log.reopen(), "");
    log.writer()->write(std::string("two"));
    std::ifstream movedFile(moved);
    std::getline(movedFile, first);
    std::getline(movedFile, second);
    EXPECT_EQ(first + "|" + second, "one|two");

    try {
        LogFile missing((sub / "serve.log").string());
        ADD_FAILURE() << "opened a file in a folder that is gone";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find((sub / "serve.log").string()), std::string::npos) << e.what();
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

} // namespace
