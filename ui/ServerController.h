#pragma once

#include "platform/ThreadObject.h"

#include <memory>
#include <vector>

class Engine;
class PortListModel;
class ServedPort;
struct StoredPort;

// Launch, Stop and what the listeners report, worked on the port list's model. The window forwards its
// buttons and menu items here and hears back through Events; tests drive it without a window.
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

    // Starts every row whose listener does not run; each row then shows Listening or Failed.
    void launch();
    // Stops every listener; every row shows Not listening.
    void stop();
    // Stops every listener for the end, telling nobody; the notifier should already drop late reports.
    void shutdown();
    // Brings the rows in step with the list as stored now (see LivePorts): rows of ports no longer stored
    // go (their listeners stop, their sessions go on), new ports get a row, changed ones their new
    // settings. While serving, new rows start, listening rows take the new settings for their next
    // sessions (or a new listener where the listen address changed) and failed rows are tried again.
    void applyList(const std::vector<StoredPort>& stored);
    // Whether a port listened since the last Launch, and Stop has not run since.
    bool serving() const { return serving_; }

private:
    void portReported(ServedPort& port);
    void startRows(const std::vector<int>& rows);

    const std::shared_ptr<Engine> engine_;
    PortListModel& model_;
    platform::UiInvoker notifier_;
    Events& events_;
    bool serving_ = false;
};
