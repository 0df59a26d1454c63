#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// A timeout as a port setting takes it: a whole number with a unit, "500ms", "20s", "5m", "2h" (a bare
// number is seconds), from `least` to `most`; nullopt for anything else, with `error` saying what it takes.
std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text, std::chrono::milliseconds least,
                                                      std::chrono::milliseconds most, std::string& error);
// The shortest exact form parseTimeout() reads back: "20s", "5m", "1500ms".
std::string timeoutText(std::chrono::milliseconds timeout);
// In words for the window: "20 seconds", "1 minute", "1500 milliseconds".
std::string timeoutWords(std::chrono::milliseconds timeout);
