#pragma once

#include "engine/policy/PortPolicy.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/UntSocks5Thread.h"

#include <cstdint>
#include <memory>

namespace bench {

// A port served in this process with `engine` under `policy`, once it listens; the process ends with a
// message when it does not listen within five seconds.
std::shared_ptr<TSocks5> listenInProcess(std::shared_ptr<Engine> engine, std::uint16_t port,
                                         std::shared_ptr<const PortPolicy> policy);

} // namespace bench
