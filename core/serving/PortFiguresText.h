#pragma once

#include "engine/activity/PortActivity.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The words a port's figures are shown in, by the window and by the runner alike.

// How a byte count reads: the window shows it in the user's units ("35.2 MiB").
using ByteCountText = std::function<std::string(std::uint64_t bytes)>;

// A listening port's lines in its row's tooltip.
std::vector<std::string> portFiguresLines(const PortFigures& figures, const ByteCountText& bytes);

// The totals of the listening ports in one line, for the tray's tooltip.
std::string portTotalsLine(const PortFigures& totals, const ByteCountText& bytes);

// What the runner prints for one port that listened, with exact byte counts so scripts can use them. Only a
// port that serves UDP has associations to count, and only one behind a balancer refuses PROXY headers.
std::string runnerFiguresLine(const std::string& portText, const PortFigures& figures, bool servesUdp,
                              bool behindBalancer = false);

// Adds one port's figures to the totals.
void addPortFigures(PortFigures& totals, const PortFigures& port);
