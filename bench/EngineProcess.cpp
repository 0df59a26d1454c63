/*
 * Hosts two listeners, one open and one secured, in a forked child and tells the parent whether
 * they came up. start() picks both ports and forks; the child starts the listeners, reports one
 * byte, then blocks on the control pipe until stop() closes it.
 */
#include "bench/EngineProcess.h"

#include "bench/Net.h"
#include "bench/ProcessInfo.h"
#include "digest/CredentialHash.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/UntSocks5Thread.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

namespace bench {

namespace {

std::u16string ascii16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::shared_ptr<TSocks5> listen(std::uint16_t port, const std::u16string& user, const std::u16string& pass,
                                std::atomic<int>& started, std::atomic<int>& failed) {
    auto listener = TSocks5::Create(std::make_shared<Engine>());
    listener->setPort(port);
    auto policy = std::make_shared<PortPolicy>();
    policy->credentials = storedCredentials(user, pass);
    listener->setPolicy(std::move(policy));
    // Both callbacks are set before resume(), so neither result can be missed; they refer to the
    // caller's counters, which must outlive the listener.
    listener->setOnStarted([&started](TSocks5&) { started.fetch_add(1); });
    listener->setOnFailed([&failed](TSocks5&) { failed.fetch_add(1); });
    listener->resume();
    return listener;
}

[[noreturn]] void serveChild(int control, int report, std::uint16_t openPort, std::uint16_t securedPort,
                             const std::string& user, const std::string& pass) {
    // Kills the child if the parent dies without stopping it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    raiseDescriptorLimit();
    std::atomic<int> started{0}, failed{0};
    auto open = listen(openPort, u"", u"", started, failed);
    auto secured = listen(securedPort, ascii16(MakeCredentialHash(user)), ascii16(MakeCredentialHash(pass)),
                          started, failed);
    // Waits up to 5 seconds (500 x 10 ms), less once both listeners have reported.
    for (int i = 0; i < 500 && started + failed < 2; ++i)
        usleep(10000);
    std::uint8_t ok = started == 2 ? 1 : 0;
    if (write(report, &ok, 1) != 1 || !ok)
        _exit(1);
    close(report);
    char byte;
    while (read(control, &byte, 1) != 0) {
    }
    open->stopListen();
    secured->stopListen();
    _exit(0);
}

} // namespace

bool EngineProcess::start(const std::string& user, const std::string& pass) {
    // Chosen before the fork: the child's memory is a copy, so a port picked there would not reach
    // these members.
    openPort_ = closedLoopbackPort();
    securedPort_ = closedLoopbackPort();
    std::uint8_t ok = 0;
    const auto body = [&](int control, int report) {
        serveChild(control, report, openPort_, securedPort_, user, pass);
    };
    if (!child_.start(body, &ok, sizeof ok))
        return false;
    if (ok != 1)
        child_.stop();
    return ok == 1;
}

void EngineProcess::stop() {
    child_.stop();
}

} // namespace bench
