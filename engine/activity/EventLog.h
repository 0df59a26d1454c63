#pragma once

#include <exception>
#include <memory>
#include <string>

// Where the engine and the layers above it report what happens off the user's screen: a listener that
// failed or ended, an exception caught on a listener or client thread. Each program gives its own sink to
// its engine and to the parts that report (the runner writes standard error, the window Qt's message
// handler); where none was given, events go to standard error, so none is lost.
class EventSink {
public:
    enum class Level { Info, Warning };

    virtual ~EventSink() = default;
    // Called on any thread, possibly on several at once.
    virtual void event(Level level, const std::string& message) = 0;
    // An exception caught on an engine thread; `where` names the thread. By default a warning in words.
    virtual void unhandledException(const std::string& where, const std::string& what);
};

// Tells `sink`, or standard error when it is null.
void reportEvent(EventSink* sink, EventSink::Level level, const std::string& message);

// What an exception says: its what(), or "unknown exception" for one that is no std::exception.
std::string exceptionText(std::exception_ptr error);

// Reports an exception caught on an engine thread to `sink` (null: standard error): `where` names the thread
// ("a client connection").
void reportUnhandledException(EventSink* sink, const std::string& where, std::exception_ptr error) noexcept;
