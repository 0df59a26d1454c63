#pragma once

#include <string>
#include <string_view>

// Text from outside (a client's request, a hand-edited setting, a typed argument, a file name) shown on a
// terminal or written to a log: every byte outside printable ASCII is escaped, so that none can carry a
// terminal control, a line break or text that is not UTF-8. The session log's values and everything the
// runner prints go through here, escaped the same way: \n, \r, \t, other bytes as \xHH (lowercase).
namespace escapedtext {

// The value as it goes after `key=`: unchanged when it is a plain token (printable ASCII without spaces,
// quotes, '=' or backslashes), otherwise in double quotes with its quotes and backslashes escaped too.
std::string quoted(std::string_view value);

// A message or a part of one, its quotes and backslashes left as they are.
std::string shown(std::string_view text);

} // namespace escapedtext
