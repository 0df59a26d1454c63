#pragma once

#include "engine/activity/EventLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace loopback {

// What the engine and the log report to the process's event sink, for a test that installs it.
class ReportedEvents : public EventSink {
public:
    void event(Level, const std::string& message) override {
        const std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }

    std::vector<std::string> messages() const {
        const std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

} // namespace loopback
