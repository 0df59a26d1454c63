/*
 * Converts between a listening place and its text. parse tries the three exact, case-sensitive
 * words before an address, and text gives those words back.
 */
#include "engine/runtime/ListenOn.h"

#include "platform/JoinedText.h"

std::optional<ListenOn> ListenOn::parse(std::string_view text, std::string* error) {
    if (text == "all")
        return ListenOn{};
    if (text == "local")
        return ListenOn{Kind::ThisMachine, {}};
    if (text == "dual")
        return ListenOn{Kind::AllAddresses, {}};
    if (const auto address = platform::IpAddress::parse(text))
        return on(*address);
    // error may be null, and is written only when parsing fails.
    if (error)
        *error = platform::joinedText({"\"", text,
                                       "\" is not a place to listen on: expected all, local, dual or an "
                                       "address of this machine such as 192.168.1.10"});
    return std::nullopt;
}

std::string ListenOn::text() const {
    switch (kind) {
    case Kind::AllIPv4:
        break;
    case Kind::ThisMachine:
        return "local";
    case Kind::Address:
        return address.text();
    case Kind::AllAddresses:
        return "dual";
    }
    // Reached by AllIPv4, and by a kind outside the enumerators.
    return "all";
}
