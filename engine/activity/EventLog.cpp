/*
 * Turns events and caught exceptions into text for a sink, or for standard error when there is
 * none.
 */
#include "engine/activity/EventLog.h"

#include <cstdio>

void EventSink::unhandledException(const std::string& where, const std::string& what) {
    event(Level::Warning, "Unexpected error ended " + where + ": " + what);
}

void reportEvent(EventSink* sink, EventSink::Level level, const std::string& message) {
    if (sink) {
        sink->event(level, message);
        return;
    }
    std::fprintf(stderr, "%s\n", message.c_str());
}

std::string exceptionText(std::exception_ptr error) {
    try {
        // `error` must hold an exception, as rethrowing a null pointer is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

void reportUnhandledException(EventSink* sink, const std::string& where, std::exception_ptr error) noexcept {
    // Covers the sink's call as well: an exception leaving this noexcept function would end the
    // program.
    try {
        const std::string what = exceptionText(error);
        if (sink)
            sink->unhandledException(where, what);
        else
            std::fprintf(stderr, "Unexpected error ended %s: %s\n", where.c_str(), what.c_str());
    } catch (...) {
        // Out of memory for the message: nothing is left to report it with.
    }
}
