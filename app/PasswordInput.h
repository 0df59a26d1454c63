#pragma once

#include <string>

// Reads one line as a password: from the terminal without echo (prompting on standard error), or from
// standard input when that is not a terminal. The line break is not part of it; end of input gives what
// was read so far, possibly nothing.
std::string readPassword();
