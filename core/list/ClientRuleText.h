#pragma once

#include <optional>
#include <string>
#include <string_view>

// A typed client address or network in the text it is stored as ("10.0.0.1/32" is "10.0.0.1"), so that one
// network is one rule; nullopt, with `error` saying why, for anything else.
std::optional<std::u16string> canonicalClientNetwork(std::string_view typed, std::string& error);

// A stored client rule as the runner shows it: a network as stored, anything else (a hand edit, a damaged
// file) quoted, with quotes, backslashes and characters outside printable ASCII escaped (\xHH, \uHHHH), so
// that what is shown can be typed back to take the rule off.
std::string shownClientRule(const std::u16string& stored);
// The stored text a quoted form names; nullopt when `typed` is not a well-formed quoted form.
std::optional<std::u16string> unquotedClientRule(std::string_view typed);
