#include "bench/InProcessListener.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace bench {

std::shared_ptr<TSocks5> listenInProcess(std::shared_ptr<Engine> engine, std::uint16_t port,
                                         std::shared_ptr<const PortPolicy> policy) {
    std::atomic<int> reported{0};
    auto listener = TSocks5::Create(std::move(engine));
    listener->setPort(port);
    listener->setPolicy(std::move(policy));
    listener->setOnStarted([&reported](TSocks5&) { reported = 1; });
    listener->setOnFailed([&reported](TSocks5&) { reported = 2; });
    listener->resume();
    for (int i = 0; i < 500 && reported == 0; ++i)
        usleep(10000);
    if (reported != 1) {
        std::fprintf(stderr, "port %u did not listen\n", port);
        std::exit(1);
    }
    // The handlers above refer to this frame's counter: none runs again once the port listens.
    return listener;
}

} // namespace bench
