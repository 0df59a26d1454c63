#include "core/LogStream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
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

} // namespace
