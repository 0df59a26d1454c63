/*
 * Shares one engine, whose empty deleter keeps it alive through program exit.
 */
#include "TestEngine.h"

namespace loopback {

std::shared_ptr<Engine> testEngine() {
    static const std::shared_ptr<Engine> engine(new Engine, [](Engine*) {});
    return engine;
}

} // namespace loopback
