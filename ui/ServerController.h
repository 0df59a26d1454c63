#pragma once

#include "platform/ThreadObject.h"

class PortListModel;
class ServedPort;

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

    // Outcomes reach the model through `notifier` (the window's UI thread).
    ServerController(PortListModel& model, platform::UiInvoker notifier, Events& events);

    // Starts every row whose listener does not run; each row then shows Listening or Failed.
    void launch();
    // Stops every listener; every row shows Not listening.
    void stop();
    // Stops every listener for the end, telling nobody; the notifier should already drop late reports.
    void shutdown();

private:
    void portReported(ServedPort& port);

    PortListModel& model_;
    platform::UiInvoker notifier_;
    Events& events_;
};
