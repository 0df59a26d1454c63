// Launch, Stop and the listeners' outcomes on the port list's model, with real listeners on loopback and no
// window: the rows' states and what the controller tells its window.

#include "ui/PortListModel.h"
#include "ui/ServerController.h"
#include "ui/UntMainInvoker.h"

#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// This is a ceiling, not a delay: the QTRY macros poll and return as soon as the condition holds.
constexpr int ListenerWaitMs = 20000;

// A socket listening on all addresses at a port the system chose: a port another program holds.
class HeldPort {
public:
    // The zeroed address does the work: port 0 asks the system to choose, and address 0 is all
    // interfaces. getsockname() then reads back the chosen port. If any step fails, port_ stays 0.
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 4) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// True if something on loopback takes a connection at the port. The probe connection is closed at
// once, so a listener under test sees a client that sends nothing.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Writes each event down as a word in arrival order, so one comparison checks which events came,
// how often and in what order.
struct RecordedEvents : ServerController::Events {
    void serverRunning(bool running) override { seen << (running ? "running" : "stopped"); }
    void servingChanged(bool anyListening) override { seen << (anyListening ? "serving" : "not serving"); }
    void figuresChanged() override { seen << "figures"; }

    QStringList seen;
};

// A model over the given port texts and a controller whose outcomes come through this thread's events.
struct Server {
    // The members already exist when this body runs, so the controller starts over an empty model
    // and the rows are added beneath it.
    explicit Server(const std::vector<std::u16string>& ports) {
        for (const std::u16string& port : ports)
            model.append(port, TListenObj(storedPort({port, u"", u""})));
    }
    // Runs before any member is destroyed, so the model, the events and the invoker are still
    // alive while the controller shuts down.
    ~Server() {
        invoker.close();
        controller.shutdown();
    }

    PortListModel model;
    RecordedEvents events;
    UiThreadInvoker invoker;
    // Must stay the last member: it is built from the three above, and being destroyed first it
    // never outlives them.
    ServerController controller{model, invoker.invoker(), events};
};

std::u16string portText(std::uint16_t port) {
    return QString::number(port).toStdU16String();
}

} // namespace

class TestServerController : public QObject {
    Q_OBJECT
private slots:
    void portsThatCannotListenFailWithTheirReasonAndTheServerStaysStopped() {
        HeldPort held;
        // Row 0 meets a port that is really taken, row 1 a number outside 1 to 65535. Each must
        // fail with its own reason.
        Server server({portText(held.port()), u"0"});
        server.controller.launch();
        // The wait also runs this thread's event loop, through which the outcomes arrive. A plain
        // sleep here would never see them.
        QTRY_VERIFY_WITH_TIMEOUT(server.model.state(0) == RowState::Failed &&
                                     server.model.state(1) == RowState::Failed,
                                 ListenerWaitMs);
        QCOMPARE(server.model.failure(0),
                 "Port " + std::to_string(held.port()) + " is already in use by another program");
        QCOMPARE(server.model.failure(1),
                 std::string("Port 0 cannot be used: choose a port from 1 to 65535"));
        QVERIFY(!server.model.entry(0).getSocks5());
        QVERIFY(!server.model.anyListening());
        // No event at all: when every row fails, the window is never told that the server runs.
        QCOMPARE(server.events.seen, QStringList());
    }

    void launchListensAndStopEndsEveryRow() {
        HeldPort held;
        // The temporary closes its socket at the end of this statement, so the number is one the
        // system just gave out and nobody here holds any more.
        const std::uint16_t free = HeldPort().port();
        Server server({portText(free), portText(held.port())});
        server.controller.launch();
        QTRY_VERIFY_WITH_TIMEOUT(server.model.state(0) == RowState::Listening &&
                                     server.model.state(1) == RowState::Failed,
                                 ListenerWaitMs);
        // One of each for the whole launch, though two rows were started: the failed row adds no
        // event of its own.
        QCOMPARE(server.events.seen, (QStringList{"running", "serving", "figures"}));
        QVERIFY(server.model.liveFigures(0));
        QVERIFY(!server.model.liveFigures(1));
        QVERIFY(accepts(free));

        server.events.seen.clear();
        server.controller.stop();
        // Checked straight after stop() with no wait: the rows are reset before it returns, and
        // the failed row loses its reason as well.
        for (int row = 0; row < 2; ++row) {
            QCOMPARE(server.model.state(row), RowState::NotListening);
            QCOMPARE(server.model.failure(row), std::string());
            QVERIFY(!server.model.entry(row).getSocks5());
        }
        QCOMPARE(server.events.seen, (QStringList{"stopped", "not serving", "figures"}));
        // The socket itself may close a little later than the row's state says, so this check has
        // to wait.
        QTRY_VERIFY_WITH_TIMEOUT(!accepts(free), ListenerWaitMs);
    }

    void launchAgainKeepsTheListenerThatRuns() {
        Server server({portText(HeldPort().port())});
        server.controller.launch();
        QTRY_COMPARE_WITH_TIMEOUT(server.model.state(0), RowState::Listening, ListenerWaitMs);
        // Kept to compare identity: a listener that was replaced would also show as Listening, so
        // the state alone proves nothing.
        const auto first = server.model.entry(0).getSocks5();
        server.controller.launch();
        // Lets outcomes already queued by the second launch arrive before the row is checked.
        QCoreApplication::processEvents();
        QCOMPARE(server.model.entry(0).getSocks5(), first);
        QCOMPARE(server.model.state(0), RowState::Listening);
        QCOMPARE(server.events.seen.count("running"), 1);
    }

    // Only the row refers to its listener: a row that goes takes its listener with it.
    void removingARowStopsItsListener() {
        const std::uint16_t free = HeldPort().port();
        Server server({portText(free)});
        server.controller.launch();
        QTRY_COMPARE_WITH_TIMEOUT(server.model.state(0), RowState::Listening, ListenerWaitMs);
        // Taken before the row goes, since afterwards the model has no entry through which to
        // reach the listener.
        const auto listener = server.model.entry(0).getSocks5();
        server.model.remove(0);
        QCOMPARE(server.model.rowCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(listener->isEnded(), ListenerWaitMs);
        QVERIFY(!accepts(free));
    }
};

QTEST_GUILESS_MAIN(TestServerController)
#include "test_server_controller.moc"
