/*
 * Releases the parked threads, then flushes the streams itself, since quick_exit runs no static
 * destructors or atexit handlers.
 */
#include "platform/ProcessExit.h"

#include "platform/ParkedThreads.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace platform {

void exitWhileThreadsRun(int status) {
    ParkedThreads::instance().closeForExit();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::quick_exit(status);
}

} // namespace platform
