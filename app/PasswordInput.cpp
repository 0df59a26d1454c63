#include "app/PasswordInput.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace {

// Turns echo off for its lifetime and puts the terminal back as it was.
class EchoOff {
public:
    EchoOff() {
        saved_ = ::tcgetattr(STDIN_FILENO, &original_) == 0;
        if (!saved_)
            return;
        termios quiet = original_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Input typed before the prompt is dropped, as it would have been echoed.
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        if (saved_)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &original_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios original_{};
    bool saved_ = false;
};

} // namespace

std::string readPassword() {
    std::string password;
    if (!::isatty(STDIN_FILENO)) {
        std::getline(std::cin, password);
        return password;
    }
    {
        EchoOff quiet;
        std::cerr << "Password: " << std::flush;
        std::getline(std::cin, password);
    }
    // The user's Enter was not echoed either.
    std::cerr << '\n';
    return password;
}
