#include "app/RunnerCommands.h"

#include "app/PasswordInput.h"
#include "core/list/PortListText.h"
#include "core/log/EscapedText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace {

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The file's whole text; "-" is standard input.
std::string readText(const std::string& file) {
    if (file == "-")
        return std::string(std::istreambuf_iterator<char>(std::cin), {});
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw CommandError(systemError("Cannot read " + file));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw CommandError(systemError("Cannot read " + file));
    return text.str();
}

// The text holds every password hash: a new file is readable by its owner alone. A symbolic link is not
// followed, so that a link planted in a shared folder cannot turn an export run as root onto another file.
void writeText(const std::string& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw CommandError(systemError("Cannot write " + file));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string error = systemError("Cannot write " + file);
            ::close(fd);
            throw CommandError(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        throw CommandError(systemError("Cannot write " + file));
}

} // namespace

int exportList(const std::optional<std::string>& file, std::ostream& out) {
    storedPorts(); // refuses a missing or foreign file, as list does
    std::string text;
    printed(PortListText().exportText(text), out);
    if (file)
        writeText(*file, text);
    else
        out << text;
    return 0;
}

int applyList(const std::string& file, bool dryRun, std::ostream& out, std::ostream& errors) {
    const std::string text = readText(file);
    // A dry run leaves no new file behind; applying to a missing one creates it, as add does.
    if (dryRun)
        storedPorts();
    else
        storedProfiles(true);
    const std::string source = file == "-" ? "(standard input)" : file;
    const PortListResult result =
        PortListText().apply(text, source, dryRun ? PortListText::Mode::DryRun : PortListText::Mode::Write);
    if (!result.ok()) {
        std::istringstream lines(result.message());
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line); ++count)
            errors << escapedtext::shown(line) << '\n';
        throw CommandError(source + " not applied, nothing changed: " + std::to_string(count) +
                           (count == 1 ? " error" : " errors"));
    }
    return printed(result, out);
}

int hashPassword(std::ostream& out) {
    return printed(PortListText::hash(readPassword()), out);
}
