#pragma once

namespace platform {

// Ends the process with `status` while detached threads may still run: workers relaying or checking
// credentials. Standard output and error are flushed and parked threads are let go; static destructors and
// the libraries' exit-time clean-up are skipped, because they would free what those threads are using
// (OpenSSL frees its tables and locks there). Call it once nothing is left half-written: after the last
// database operation has returned and the listeners have been stopped.
[[noreturn]] void exitWhileThreadsRun(int status);

} // namespace platform
