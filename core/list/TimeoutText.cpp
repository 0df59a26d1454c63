/*
 * Converts timeouts between text and milliseconds through one table of units. Parsing splits the
 * text into leading digits and a suffix, multiplies, then checks the bounds; both writers pick the
 * largest unit that divides the timeout exactly, so nothing is rounded.
 */
#include "core/list/TimeoutText.h"

#include "platform/DecimalText.h"
#include "platform/JoinedText.h"

#include <array>

namespace {

struct Unit {
    std::string_view suffix;
    std::string_view singular;
    std::string_view plural;
    std::chrono::milliseconds length;
};

// Largest first, so the text of a timeout takes the largest unit it is a whole number of.
constexpr std::array<Unit, 4> kUnits = {{
    {"h", "hour", "hours", std::chrono::hours(1)},
    {"m", "minute", "minutes", std::chrono::minutes(1)},
    {"s", "second", "seconds", std::chrono::seconds(1)},
    {"ms", "millisecond", "milliseconds", std::chrono::milliseconds(1)},
}};

const Unit& largestWholeUnit(std::chrono::milliseconds timeout) {
    for (const Unit& unit : kUnits) {
        // 90000 ms is no whole number of hours or minutes, so it becomes 90 s; 0 divides by
        // everything and takes hours.
        if (timeout.count() % unit.length.count() == 0)
            return unit;
    }
    return kUnits.back();
}

} // namespace

std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text, std::chrono::milliseconds least,
                                                      std::chrono::milliseconds most, std::string& error) {
    const auto range = [&] {
        return platform::joinedText({"from ", timeoutText(least), " to ", timeoutText(most)});
    };
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    const std::string_view suffix = text.substr(digits);
    // A bare number takes the third entry, seconds, so this index depends on the table's order.
    const Unit* unit = suffix.empty() ? &kUnits[2] : nullptr;
    for (const Unit& candidate : kUnits) {
        // The whole suffix must match, in lower case: "5m" and "5ms" stay apart, and "1.5h" is
        // refused because its suffix is ".5h".
        if (candidate.suffix == suffix)
            unit = &candidate;
    }
    // Seven digits hold every timeout up to a week of seconds without overflowing the multiplication.
    const std::optional<unsigned> number = platform::parseDecimal(text.substr(0, digits), 7);
    if (!number || !unit) {
        error = platform::joinedText(
            {"\"", text, "\" is not a timeout: a whole number with ms, s, m or h (20s), ", range()});
        return std::nullopt;
    }
    // The largest product, 9999999h, is 35,999,996,400,000 ms: too big for 32 bits, but well
    // within a 64-bit count.
    const std::chrono::milliseconds timeout = *number * unit->length;
    if (timeout < least || timeout > most) {
        error = platform::joinedText({"\"", text, "\" is out of range: ", range()});
        return std::nullopt;
    }
    return timeout;
}

std::string timeoutText(std::chrono::milliseconds timeout) {
    const Unit& unit = largestWholeUnit(timeout);
    return std::to_string(timeout.count() / unit.length.count()) + std::string(unit.suffix);
}

std::string timeoutWords(std::chrono::milliseconds timeout) {
    const Unit& unit = largestWholeUnit(timeout);
    const auto count = timeout.count() / unit.length.count();
    // Only a count of exactly 1 is singular: 60000 ms gives "1 minute", 0 gives "0 hours".
    return platform::joinedText({std::to_string(count), " ", count == 1 ? unit.singular : unit.plural});
}
