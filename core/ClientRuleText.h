#pragma once

#include <optional>
#include <string>
#include <string_view>

// A stored client rule as the runner shows it: a network as stored, anything else (a hand edit, a damaged
// file) quoted, with quotes, backslashes and characters outside printable ASCII escaped (\xHH, \uHHHH), so
// that what is shown can be typed back to take the rule off.
std::string shownClientRule(const std::u16string& stored);
// The stored text a quoted form names; nullopt when `typed` is not a well-formed quoted form.
std::optional<std::u16string> unquotedClientRule(std::string_view typed);
