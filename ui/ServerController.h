#pragma once

#include "platform/ThreadObject.h"

#include <cstddef>
#include <memory>
#include <vector>

class Engine;
class LivePorts;
class PortListModel;
class ServedPort;
struct StoredPort;

// Launch, Stop and what the listeners report, worked on the port list's model. The ports are served through
// LivePorts, as the runner serves them, from Launch to Stop; the model's rows are the stored list, each
// showing what its served port reported. The window forwards its buttons and menu items here and hears
// back through Events; tests drive it without a window.
class ServerController {
public:
    class Events {
    public:
        // True when the first port of a Launch listens, false on Stop.
        virtual void serverRunning(bool running) = 0;
        // Whether any port listens, after a port started or stopped listening.
        virtual void servingChanged(bool anyListening) = 0;
        // The ports' figures are worth showing again.
        virtual void figuresChanged() = 0;

    protected:
        ~Events() = default;
    };

    // Outcomes reach the model through `notifier` (the window's UI thread); the ports serve with `engine`.
    ServerController(std::shared_ptr<Engine> engine, PortListModel& model, platform::UiInvoker notifier,
                     Events& events);
    ~ServerController();

    // Starts every row whose listener does not run; each row then shows Listening or Failed.
    void launch();
    // Stops every listener; every row shows Not listening.
    void stop();
    // Stops every listener for the end, telling nobody; the notifier should already drop late reports.
    void shutdown();
    // Brings the rows in step with the list as stored now (see LivePorts): rows of ports no longer stored
    // go (their listeners stop, their sessions go on and still count), new ports get a row, changed ones
    // their new settings. While serving, new rows start, listening rows take the new settings for their
    // next sessions (or a new listener where the listen address changed) and rows that failed are tried
    // again.
    void applyList(const std::vector<StoredPort>& stored);
    // Whether a port listened since the last Launch, and Stop has not run since.
    bool serving() const { return serving_; }
    // The ports served since Launch, then those removed meanwhile whose sessions go on; none once stopped.
    std::vector<std::shared_ptr<ServedPort>> servedPorts() const;
    // Sessions under way on the ports served since Launch, those of ports removed meanwhile included.
    std::size_t sessionsNow() const;

private:
    void portReported(ServedPort& port);
    // Serves the rows' ports through the live list, started at the first call after a Launch.
    void serveRows();
    // Each row refers to its served port while that one starts or listens.
    void bindRows();
    // Whether a port of the live list starts or listens.
    bool anyRunning() const;

    const std::shared_ptr<Engine> engine_;
    PortListModel& model_;
    platform::UiInvoker notifier_;
    Events& events_;
    bool serving_ = false;
    // From Launch until Stop.
    std::unique_ptr<LivePorts> live_;
};
