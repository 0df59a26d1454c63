#pragma once

#include "engine/runtime/Engine.h"

#include <memory>

namespace loopback {

// The engine of a test program's listeners and workers, unless a test builds one of its own: built at first
// use and never destroyed, since detached workers may still use it while the program exits.
std::shared_ptr<Engine> testEngine();

} // namespace loopback
