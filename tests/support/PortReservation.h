#pragma once

#include <cstdint>

namespace loopback {

// A TCP port for a listener that must be told its number before it starts (a stored port, a command line):
// nothing listens on it, and it stays out of every program's ephemeral ports until this test program ends.
// It is held by a socket bound to 0.0.0.0 with SO_REUSEADDR and never listening: Linux then hands the
// port to no connect() or bind(0) on any IPv4 address, while a listener that sets SO_REUSEADDR (as the
// product's does) can still bind it on any address and listen. A connection to it is refused until such a
// listener starts.
std::uint16_t reservedPort();

} // namespace loopback
