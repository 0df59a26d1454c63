#pragma once

#include "engine/activity/PortActivity.h"
#include "engine/activity/SessionDurations.h"
#include "platform/ProcessFigures.h"

#include <memory>
#include <string>
#include <vector>

// One served port as the metrics show it.
struct PortMetrics {
    std::string port; // the port's number as text, the "port" label
    bool listening = false;
    PortFigures figures;
    SessionDurations::Counts durations;
};

class ServedPort;

// The ports of a start that got a listener, in list order.
std::vector<PortMetrics> servedPortMetrics(const std::vector<std::shared_ptr<ServedPort>>& served);

// The Prometheus text exposition format (version 0.0.4) of the ports' figures and the process's;
// `draining`: the runner stopped listening and waits for its sessions to finish.
std::string formatMetrics(const std::vector<PortMetrics>& ports, const platform::ProcessFigures& process,
                          bool draining = false);

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
