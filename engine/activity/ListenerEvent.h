#pragma once

#include <cstdint>
#include <string>

// A port listener's life as one vocabulary, for everyone told of it: the log, the window, the runner.
enum class ListenerState : std::uint8_t {
    Starting,  // started, nothing reported yet
    Listening, // accepting clients
    Failed,    // could not listen (or the port's text is no port)
    Ended,     // stopped accepting on its own, not by a stop
    Stopped,   // stopped on request; nothing follows
};

struct ListenerEvent {
    ListenerState state = ListenerState::Starting;
    // Why it failed or ended, in words for the user ("Port 1604 is already in use by another program");
    // empty otherwise.
    std::string reason;
    // The errno of the step that failed or ended it; 0 when none tells it (a stop, an exception).
    int error = 0;
};
