/*
 * Turns a port's stored settings into client networks and credentials, checks client addresses
 * against those networks, and hands out a policy's destination rules through shared ownership.
 */
#include "engine/policy/PortPolicy.h"

#include <algorithm>

namespace {

std::string narrowStoredValue(const std::u16string& value) {
    std::string narrow;
    narrow.reserve(value.size());
    for (const char16_t unit : value) {
        // One unit above ASCII replaces the whole value with "\x01", which is not empty, so
        // hasOwnCredential() still holds and the port stays protected.
        if (unit > 0x7F)
            return "\x01";
        narrow.push_back(static_cast<char>(unit));
    }
    return narrow;
}

} // namespace

AllowedClients AllowedClients::fromTexts(const std::vector<std::string>& texts) {
    AllowedClients allowed;
    for (const std::string& text : texts) {
        if (auto network = platform::IpPrefix::parse(text))
            allowed.networks.push_back(*network);
    }
    // Follows the texts, not the parsed networks: if no text parses, nobody is admitted, while an
    // empty list admits everyone.
    allowed.restricted = !texts.empty();
    return allowed;
}

bool AllowedClients::admits(const platform::IpAddress& clientAddress) const {
    return !restricted ||
           std::any_of(networks.begin(), networks.end(), [&clientAddress](const platform::IpPrefix& network) {
               return network.contains(clientAddress);
           });
}

std::shared_ptr<const PortCredentials> storedCredentials(const std::u16string& userName,
                                                         const std::u16string& password,
                                                         std::vector<PortUser> users) {
    return std::make_shared<const PortCredentials>(narrowStoredValue(userName), narrowStoredValue(password),
                                                   std::move(users));
}

std::shared_ptr<const DestinationRules> destinationsOf(std::shared_ptr<const PortPolicy> policy) {
    if (!policy)
        return nullptr;
    // Taken before the move below empties `policy`.
    const DestinationRules* rules = &policy->destinations;
    // Points at the member but shares ownership of the whole policy, so the rules live as long as
    // this pointer.
    return {std::move(policy), rules};
}

const std::shared_ptr<const PortPolicy>& defaultPortPolicy() {
    static const std::shared_ptr<const PortPolicy> policy = std::make_shared<const PortPolicy>();
    return policy;
}
