/*
 * Carries one port's stored settings over to its listener; an open port sets no credentials, while
 * the networks are handed over even when there are none.
 */
#include "core/PortSettings.h"

#include "engine/UntSocks5Thread.h"
#include "store/TextUtf.h"

void applyPortSettings(TSocks5& listener, const PortSettings& settings) {
    listener.setPort(settings.port);
    if (settings.isProtected()) {
        listener.setUserName(settings.userName);
        listener.setPassword(settings.password);
    }
    std::vector<std::string> networks;
    for (const std::u16string& network : settings.allowedClients)
        networks.push_back(textutf::toUtf8(network));
    listener.gate()->admission().setAllowedNetworks(networks);
}
