#pragma once

// Starting listeners in tests and watching their notifications.

#include "PortReservation.h"
#include "TestEngine.h"
#include "engine/runtime/UntSocks5Thread.h"
#include "platform/Socket.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace loopback {

// Records the notifications of any number of listeners; each runs through a notifier, as on the UI thread.
class NotificationLog {
public:
    platform::UiInvoker notifier();
    TSocks5::Notification recorder(bool started);

    std::vector<std::uint16_t> startedPorts() const;
    std::vector<std::uint16_t> failedPorts() const;
    int notifierCalls() const;
    // Waits until `count` notifications have run; false when the time ran out.
    bool waitForNotifications(std::size_t count);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint16_t> started_;
    std::vector<std::uint16_t> failed_;
    int notifierCalls_ = 0;
};

struct ListenerCredentials {
    std::u16string userName;
    std::u16string password;
};

// Creates, sets up and resumes a listener without waiting for it; `configure` runs before the resume.
std::shared_ptr<TSocks5> launchListener(std::uint16_t port, NotificationLog& log,
                                        const ListenerCredentials& credentials = {},
                                        const std::function<void(TSocks5&)>& configure = {});
// Launches a listener on a reserved port (set in `port`) and waits for its started notification, failing the
// test when another one comes; `configure` runs before the resume.
std::shared_ptr<TSocks5> startListening(std::uint16_t& port, NotificationLog& log,
                                        const ListenerCredentials& credentials = {},
                                        const std::function<void(TSocks5&)>& configure = {});

// Publishes a copy of the listener's policy with `change` made to it, as an apply of settings does.
void changePolicy(TSocks5& listener, const std::function<void(PortPolicy&)>& change);

// Opens this machine's loopback to every client of the port, as a user does with "allow 127.0.0.0/8": for
// tests whose clients come from another loopback address (standing for another machine) to reach their
// destination servers on loopback.
void openLoopbackDestinations(TSocks5& listener);

// A full open-port session through a proxy port to an echo server: handshake and one round trip of `text`.
bool echoesThrough(platform::Socket& client, std::uint16_t echoPort, const std::string& text);

} // namespace loopback
