/*
 * Starts listeners for tests and records what they report. A listener gets its port, policy and
 * callbacks before it is resumed, so no notification can be missed. The callbacks fill a
 * NotificationLog under its mutex, and the test's thread waits on the same log. They hold a plain
 * pointer to it, so the log must outlive every listener that uses it.
 */
#include "ListenerSupport.h"

#include "LoopbackSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace loopback {

platform::UiInvoker NotificationLog::notifier() {
    return [this](const std::function<void()>& call) {
        {
            // Released before the call, which may run a recorder that takes this same mutex;
            // holding it would deadlock.
            const std::lock_guard lock(mutex_);
            ++notifierCalls_;
        }
        call();
    };
}

TSocks5::Notification NotificationLog::recorder(bool started) {
    return [this, started](TSocks5& listener) {
        const std::lock_guard lock(mutex_);
        (started ? started_ : failed_).push_back(listener.getPort());
        changed_.notify_all();
    };
}

std::vector<std::uint16_t> NotificationLog::startedPorts() const {
    const std::lock_guard lock(mutex_);
    return started_;
}

std::vector<std::uint16_t> NotificationLog::failedPorts() const {
    const std::lock_guard lock(mutex_);
    return failed_;
}

int NotificationLog::notifierCalls() const {
    const std::lock_guard lock(mutex_);
    return notifierCalls_;
}

bool NotificationLog::waitForNotifications(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Checked before the first wait, so earlier notifications count. Both kinds add up: one start
    // and one failure satisfy a count of 2.
    return changed_.wait_for(lock, kPatience, [&] { return started_.size() + failed_.size() >= count; });
}

std::shared_ptr<TSocks5> launchListener(std::uint16_t port, NotificationLog& log,
                                        const ListenerCredentials& credentials,
                                        const std::function<void(TSocks5&)>& configure) {
    auto listener = TSocks5::Create(loopback::testEngine());
    listener->setPort(port);
    // One non-empty part is enough to set credentials; with both empty the listener keeps the
    // policy it was created with.
    if (!credentials.userName.empty() || !credentials.password.empty())
        changePolicy(*listener, [&](PortPolicy& policy) {
            policy.credentials = storedCredentials(credentials.userName, credentials.password);
        });
    listener->setNotifier(log.notifier());
    listener->setOnStarted(log.recorder(true));
    listener->setOnFailed(log.recorder(false));
    // Comes after the defaults, so a test can replace any of them.
    if (configure)
        configure(*listener);
    listener->resume();
    return listener;
}

std::shared_ptr<TSocks5> startListening(std::uint16_t& port, NotificationLog& log,
                                        const ListenerCredentials& credentials,
                                        const std::function<void(TSocks5&)>& configure) {
    port = reservedPort();
    auto listener = launchListener(port, log, credentials, configure);
    EXPECT_TRUE(log.waitForNotifications(1));
    // A failure ends the wait as well; only this comparison tells that the listener started, and
    // on the right port.
    EXPECT_EQ(log.startedPorts(), std::vector{port});
    return listener;
}

void changePolicy(TSocks5& listener, const std::function<void(PortPolicy&)>& change) {
    // Edits a copy, so whoever still holds the published policy sees it unchanged.
    auto policy = std::make_shared<PortPolicy>(*listener.policy());
    change(*policy);
    listener.setPolicy(std::move(policy));
}

void openLoopbackDestinations(TSocks5& listener) {
    std::vector<DestinationRule> rules;
    for (const char* text : {"allow 127.0.0.0/8", "allow ::1"})
        rules.push_back(*DestinationRule::parse(text));
    // Replaces the policy's destination rules rather than adding to them.
    changePolicy(listener,
                 [&](PortPolicy& policy) { policy.destinations = DestinationRules(std::move(rules)); });
}

bool echoesThrough(platform::Socket& client, std::uint16_t echoPort, const std::string& text) {
    return connectThrough(client, echoPort) && client.sendAll(bytes(text)) &&
           receiveUpTo(client, text.size()) == bytes(text);
}

} // namespace loopback
