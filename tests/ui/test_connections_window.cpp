/*
 * Exercises the window that lists a proxy port's live connections at three depths: from the main
 * window with a running listener, as a window built straight on a listener's gate, and as a bare
 * table model fed with made-up snapshots. The gate ties the first two together: sessions are
 * counted in its activity, the window shows what that activity reports, and the closing checks
 * read the same figures. Those figures reach the widgets after a delay, so the tests with real
 * sockets poll before acting on a row and compare directly only what must already hold. The model
 * tests need no waiting, since refresh() takes both the snapshot and the time as arguments.
 */
#include "engine/policy/AcceptGate.h"
#include "engine/runtime/UntSocks5Thread.h"
#include "platform/Endpoint.h"
#include "platform/Socket.h"
#include "store/UntSqliteUtils.h"
#include "ui/ConnectionsWindow.h"
#include "ui/LogWindow.h"
#include "ui/UntListenObj.h"
#include "ui/UntMain.h"

#include "ListenerSupport.h"
#include "LoopbackSupport.h"
#include "PortReservation.h"
#include "TestEngine.h"

#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace {

// The port is in host byte order, like the constant INADDR_LOOPBACK; the conversion for sin_port
// is left to makeIPv4Address.
sockaddr_in loopbackPeer(std::uint16_t port) {
    return platform::makeIPv4Address(INADDR_LOOPBACK, port);
}

ConnectionFigures figures(std::uint64_t id, std::uint64_t toClient = 0) {
    ConnectionFigures connection;
    connection.id = id;
    connection.client = platform::makeIPv4Address(INADDR_LOOPBACK, static_cast<std::uint16_t>(id));
    connection.destinationHost = "example.org";
    connection.destinationPort = 443;
    connection.bytesToClient = toClient;
    return connection;
}

QString cell(const QAbstractItemModel& model, int row, int column) {
    return model.data(model.index(row, column)).toString();
}

} // namespace

class TestConnectionsWindow : public QObject {
    Q_OBJECT

private slots:
    void rowToolTipTrayAndConnectionsWindowShowALiveConnection() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TFrmMain main;
        DatabasePath = (dir.path() + QStringLiteral("/cvor.db")).toStdU16String();
        InitDatabase();
        const QString portText = QString::number(loopback::reservedPort());
        // Stored before the window shows, because the row is expected right after show(), with no
        // wait.
        StorePortProfile({portText.toStdU16String(), u"", u""});
        main.show();
        QCOMPARE(main.lstport->rowCount(), 1);

        main.btnstart->click();
        // The click only begins the start, so the icon is polled before a client tries to connect.
        QTRY_COMPARE(main.rowIcon(0), 2);
        // Shared ownership keeps the gate readable after the port is stopped, when the last
        // figures are checked.
        const std::shared_ptr<AcceptGate> gate = main.rowEntry(0)->getSocks5()->gate();

        std::uint16_t destinationPort = 0;
        // It never accepts: the connection completes in its backlog.
        platform::Socket destination = loopback::listenOnLoopback(destinationPort);
        QVERIFY(destination.valid());
        platform::Socket client = platform::Socket::createTcp();
        QVERIFY(client.connect(loopbackPeer(portText.toUShort())));
        // Bounds a blocking read, so a reply that does not come cannot hang the test.
        QVERIFY(client.setReceiveTimeout(std::chrono::seconds(10)));
        // The payload makes the expected figures exact: "hello" is 5 bytes from the client, the
        // handshake's own bytes are not counted, and the destination sends nothing back.
        QVERIFY(loopback::connectThrough(client, destinationPort, loopback::bytes("hello")));
        // The system picks the client's port at connect, so it is read back from the socket; this
        // is the address the listener sees as its peer.
        const QString clientText = QStringLiteral("127.0.0.1:%1").arg(ntohs(client.localAddress()->sin_port));

        const QString rowTip = QStringLiteral("Clients now: 1, sessions: 1, refused: 0\n"
                                              "Traffic: 0 bytes to clients, 5 bytes from clients");
        QTRY_COMPARE(main.lstport->item(0, 0)->toolTip(), rowTip);
        // Not polled: once the first cell has the text, the row's other cell must have it too.
        QCOMPARE(main.lstport->item(0, 1)->toolTip(), rowTip);
        QTRY_COMPARE(main.Tray->toolTip(),
                     QStringLiteral("Calverin Orvanel5\n"
                                    "Clients now: 1, sessions: 1, 0 bytes to clients, 5 bytes from clients"));

        // The menu entry works on the selected row. popup() returns at once, so the entry can be
        // examined while the menu is open.
        main.lstport->selectRow(0);
        main.pop->popup(QPoint());
        QVERIFY(main.Connections1->isVisible());
        QVERIFY(main.Connections1->isEnabled());
        main.pop->close();
        main.Connections1->trigger();
        // The second trigger must bring back the window of the first, hence the single child found
        // below.
        main.Connections1->trigger();
        const QList<TFrmConnections*> windows = main.findChildren<TFrmConnections*>();
        QCOMPARE(windows.size(), 1);
        TFrmConnections* window = windows.front();
        QCOMPARE(window->windowTitle(), QStringLiteral("Connections on port ") + portText);
        // Taken from the view rather than from a model of the test's own, so the rows are in the
        // order the table shows.
        const QAbstractItemModel& shown = *window->lstconnections->model();
        QCOMPARE(shown.rowCount(), 1);
        QCOMPARE(cell(shown, 0, ConnectionsModel::Client), clientText);
        QCOMPARE(cell(shown, 0, ConnectionsModel::Destination),
                 QStringLiteral("127.0.0.1:%1").arg(destinationPort));
        QCOMPARE(cell(shown, 0, ConnectionsModel::FromClient), QStringLiteral("5 bytes"));
        QCOMPARE(window->lcount->text(), QStringLiteral("Live connections: 1"));

        main.btnstop->click();
        // Compared without polling: the tips must be cleared by the time the click returns. The
        // row itself stays in the list.
        QCOMPARE(main.lstport->item(0, 0)->toolTip(), QString());
        QCOMPARE(main.Tray->toolTip(), QStringLiteral("Calverin Orvanel5"));
        // The entry is hidden for a stopped port, while a connections window opened earlier stays
        // usable.
        main.pop->popup(QPoint());
        QVERIFY(!main.Connections1->isVisible());
        main.pop->close();

        // A stopped port's connections go on, and the window goes on showing them until they end.
        client.close();
        destination.close();
        QTRY_COMPARE(window->lcount->text(), QStringLiteral("Live connections: 0"));
        QCOMPARE(shown.rowCount(), 0);
        QCOMPARE(gate->activity().figures().clientsNow, 0u);

        // The session's line reaches the log window, opened from the tray menu.
        main.Log1->trigger();
        TFrmLog* log = main.openLogWindow();
        QVERIFY(log);
        // The spaces at both ends are part of the match: without the last one, destination port
        // 4000 would also match 40001. The two-argument arg() fills %1 and %2 in one pass, which
        // leaves %3 to the next call.
        const QString line =
            QStringLiteral(" event=session port=%1 client=%2 outcome=served destination=127.0.0.1:%3 ")
                .arg(portText, clientText)
                .arg(destinationPort);
        // Exactly one line, so a session logged twice fails as well.
        QTRY_VERIFY(log->shownLines().filter(line).size() == 1);
    }

    void disconnectEndsALiveRelayAndAClientInItsHandshake() {
        // Atomic, so the polling below holds up if the callback runs on another thread. Declared
        // before the listener, because the callback keeps a reference to it.
        std::atomic<bool> started{false};
        const auto listener = TSocks5::Create(loopback::testEngine());
        const std::uint16_t port = loopback::reservedPort();
        listener->setPort(port);
        // Set before resume(), so the start cannot happen unnoticed.
        listener->setOnStarted([&](TSocks5&) { started = true; });
        QVERIFY(listener->resume());
        QTRY_VERIFY(started.load());

        std::uint16_t destinationPort = 0;
        // It never accepts: the connection completes in its backlog.
        platform::Socket destination = loopback::listenOnLoopback(destinationPort);
        QVERIFY(destination.valid());
        platform::Socket relaying = platform::Socket::createTcp();
        QVERIFY(relaying.connect(loopbackPeer(port)));
        QVERIFY(relaying.setReceiveTimeout(std::chrono::seconds(10)));
        QVERIFY(loopback::connectThrough(relaying, destinationPort));
        // The connection is already in the backlog, since connectThrough succeeded; accepting it
        // gives the test the far end of the relay, where the disconnect must show too.
        platform::Socket far = destination.accept();
        QVERIFY(far.valid());
        QVERIFY(far.setReceiveTimeout(std::chrono::seconds(10)));
        // A client that connected and sent nothing yet.
        platform::Socket waiting = platform::Socket::createTcp();
        QVERIFY(waiting.connect(loopbackPeer(port)));
        QVERIFY(waiting.setReceiveTimeout(std::chrono::seconds(10)));

        TFrmConnections window(listener->gate(), QString::number(port));
        window.show();
        // The list can take keyboard focus only in an active window, and the Delete key below
        // depends on that focus.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Connecting is not enough for the silent client to be listed: the listener has to accept
        // it first. Selecting before both rows are there would leave one connection alive.
        QTRY_COMPARE(window.lstconnections->model()->rowCount(), 2);
        // With no row selected there is nothing to disconnect.
        QVERIFY(!window.Disconnect1->isEnabled());
        window.lstconnections->setFocus();
        window.lstconnections->selectAll();
        QVERIFY(window.Disconnect1->isEnabled());
        QTest::keyClick(window.lstconnections, Qt::Key_Delete);

        // Each end sees its connection end now, not after a deadline: the client, the destination, and the
        // client that was still in its handshake.
        std::array<std::uint8_t, 1> byte{};
        // Zero is an orderly close and a negative result an error such as a reset; which of them
        // arrives does not matter here.
        QVERIFY(relaying.receive(byte) <= 0);
        QVERIFY(far.receive(byte) <= 0);
        QVERIFY(waiting.receive(byte) <= 0);
        QTRY_COMPARE(window.lcount->text(), QStringLiteral("Live connections: 0, ended by you: 2"));
        // From here on the local name hides the helper figures().
        const PortFigures figures = listener->gate()->activity().figures();
        QCOMPARE(figures.endedByUser, 2u);
        // Both connections were ended by the user, but only the relaying one counts as a served
        // session: the other had not finished its handshake.
        QCOMPARE(figures.sessionsServed, 1u);
        QCOMPARE(figures.clientsNow, 0u);
        // The selected rows left with their connections, so the action is disabled again.
        QVERIFY(!window.Disconnect1->isEnabled());
        listener->stopListen();
    }

    // A UDP association shows as such, and Disconnect ends it: its TCP connection closes and its UDP socket
    // takes no more datagrams.
    void disconnectEndsAUdpAssociation() {
        std::atomic<bool> started{false};
        const auto listener = TSocks5::Create(loopback::testEngine());
        const std::uint16_t port = loopback::reservedPort();
        listener->setPort(port);
        // Changed before the listener starts, so the association below already finds UDP allowed.
        loopback::changePolicy(*listener, [](PortPolicy& policy) { policy.udpAssociate = true; });
        listener->setOnStarted([&](TSocks5&) { started = true; });
        QVERIFY(listener->resume());
        QTRY_VERIFY(started.load());

        platform::Socket control = platform::Socket::createTcp();
        QVERIFY(control.connect(loopbackPeer(port)));
        QVERIFY(control.setReceiveTimeout(std::chrono::seconds(10)));
        // Greeting and request go out together. The first three bytes offer one method, no
        // authentication; the other ten ask for UDP ASSOCIATE (command 3) with an IPv4 address and
        // port of zero, which means the client does not name its sending address yet.
        QVERIFY(
            control.sendAll(loopback::bytes({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0})));
        // Two bytes answer the greeting and ten the request: 2 + 10 = 12.
        const loopback::Bytes reply = loopback::receiveUpTo(control, 12);
        // Checked first, because the lines below index up to byte 11.
        QCOMPARE(reply.size(), std::size_t{12});
        // Byte 3 is the second byte of the request's reply, its result code; zero means success.
        QCOMPARE(reply[3], std::uint8_t{0x00});
        // The relay's port is in the last two bytes, high byte first: 0x1F and 0x90 would give
        // 0x1F90, or 8080. The address in the reply is passed over, as the relay is reached on
        // loopback.
        const sockaddr_in relay = loopbackPeer(static_cast<std::uint16_t>(reply[10] << 8 | reply[11]));

        TFrmConnections window(listener->gate(), QString::number(port));
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTRY_COMPARE(window.lstconnections->model()->rowCount(), 1);
        // Polled apart from the row count, since a connection can be listed before its request has
        // been read. No datagram was sent, so there is no destination to show beside the mark.
        QTRY_COMPARE(cell(*window.lstconnections->model(), 0, ConnectionsModel::Destination),
                     QStringLiteral("UDP"));
        window.lstconnections->setFocus();
        window.lstconnections->selectAll();
        QVERIFY(window.Disconnect1->isEnabled());
        // Uses the action itself, where the relay test goes through the Delete key.
        window.Disconnect1->trigger();

        std::array<std::uint8_t, 1> byte{};
        QVERIFY(control.receive(byte) <= 0);
        QTRY_COMPARE(window.lcount->text(), QStringLiteral("Live connections: 0, ended by you: 1"));
        QCOMPARE(listener->gate()->activity().figures().endedByUser, 1u);
        // The relay's socket is gone: a datagram to it is refused by the system.
        platform::Socket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // A UDP socket has to be connected for Linux to hand it the ICMP "port unreachable" answer
        // as an error.
        QVERIFY(::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&relay), sizeof relay) == 0);
        // This send succeeds even with nobody listening: the refusal comes back only afterwards.
        QVERIFY(::send(probe.fd(), "x", 1, 0) == 1);
        // Waits until the refusal is pending on the socket; sending again too early could succeed
        // once more.
        QVERIFY(platform::pollOne(probe.fd(), POLLIN | POLLERR, 10000) > 0);
        // The second send reports the pending error. errno is read in the same expression, before
        // another call can change it.
        QVERIFY(::send(probe.fd(), "x", 1, 0) < 0 && errno == ECONNREFUSED);
        listener->stopListen();
    }

    void modelAnnouncesOnlyTheRowsThatChanged() {
        ConnectionsModel model;
        std::vector<ConnectionFigures> snapshot;
        // Ids rise from 1, so at first the row of an id is id - 1.
        for (std::uint64_t id = 1; id <= 10000; ++id)
            snapshot.push_back(figures(id));
        const ConnectionsModel::Clock::time_point start{};
        model.refresh(snapshot, start);
        QCOMPARE(model.rowCount(), 10000);

        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // The higher index is erased first, so that it still stands for id 5000; after erasing the
        // front it would be 4998.
        snapshot.erase(snapshot.begin() + 4999);  // id 5000 ended
        snapshot.erase(snapshot.begin());         // id 1 ended
        // Two rows before it are gone, so id 7000 moved from index 6999 to 6997.
        snapshot[6998 - 1] = figures(7000, 2048); // id 7000 moved bytes
        // 10000 - 2 = 9998 entries are left, so the new one lands at index 9998 and the total
        // becomes 9999.
        snapshot.push_back(figures(10001));
        // The time is passed in, so 75 seconds go by without waiting and the ages read 1 min 15 s.
        model.refresh(snapshot, start + std::chrono::seconds(75));

        // A reset would make an attached view drop its selection and current row.
        QCOMPARE(resets.count(), 0);
        QCOMPARE(removed.count(), 2);
        // The arguments of rowsRemoved are parent, first row and last row, so at(1) is the first
        // row.
        QCOMPARE(removed.at(0).at(1).toInt(),
                 4999); // the later run first, so earlier rows keep their numbers
        QCOMPARE(removed.at(1).at(1).toInt(), 0);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 9998);
        QCOMPARE(inserted.at(0).at(2).toInt(), 9998);
        // One run for the row whose bytes moved, one for the ages.
        QCOMPARE(changed.count(), 2);
        // The arguments of dataChanged are the top left and bottom right index; both on row 6997
        // means that no neighbour was announced.
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 6997);
        QCOMPARE(changed.at(0).at(1).toModelIndex().row(), 6997);
        QCOMPARE(changed.at(1).at(0).toModelIndex().column(), int(ConnectionsModel::Age));
        QCOMPARE(model.rowCount(), 9999);
        // 2048 / 1024 = 2, shown with two decimals.
        QCOMPARE(cell(model, 6997, ConnectionsModel::ToClient), QStringLiteral("2.00 KiB"));
        QCOMPARE(cell(model, 6997, ConnectionsModel::Destination), QStringLiteral("example.org:443"));
        // Row 0 now holds id 2, which was there at the first refresh.
        QCOMPARE(cell(model, 0, ConnectionsModel::Age), QStringLiteral("1 min 15 s"));
        QCOMPARE(cell(model, 9998, ConnectionsModel::Client), QStringLiteral("127.0.0.1:10001"));
    }

    void udpAssociationIsMarkedBesideItsDestination() {
        ConnectionsModel model;
        ConnectionFigures waiting = figures(1);
        waiting.kind = SessionKind::UdpAssociate;
        // The helper fills in example.org. Without a host, the port 443 that stays behind is not
        // shown either.
        waiting.destinationHost.clear();
        ConnectionFigures sending = figures(2);
        sending.kind = SessionKind::UdpAssociate;
        sending.destinationHost = "127.0.0.1";
        sending.destinationPort = 53;
        const auto now = std::chrono::steady_clock::now();
        model.refresh({waiting, sending, figures(3)}, now);
        QCOMPARE(cell(model, 0, ConnectionsModel::Destination), QStringLiteral("UDP"));
        QCOMPARE(cell(model, 1, ConnectionsModel::Destination), QStringLiteral("127.0.0.1:53 (UDP)"));
        QCOMPARE(cell(model, 2, ConnectionsModel::Destination), QStringLiteral("example.org:443"));
        // The first datagram names the destination of a row already shown.
        waiting.destinationHost = "192.0.2.1";
        waiting.destinationPort = 4000;
        // The id is the same, so the row is updated in place.
        model.refresh({waiting, sending, figures(3)}, now);
        QCOMPARE(cell(model, 0, ConnectionsModel::Destination), QStringLiteral("192.0.2.1:4000 (UDP)"));
    }

    // The user column names the port's user who authenticated the session, once the check passed; a row
    // whose user became known is announced like one whose bytes moved.
    void userColumnNamesTheAuthenticatedUser() {
        ConnectionsModel model;
        QCOMPARE(model.headerData(ConnectionsModel::User, Qt::Horizontal).toString(), QStringLiteral("User"));
        // The helper leaves the user empty, which stands for a session whose user is not known
        // yet.
        ConnectionFigures checking = figures(1);
        const auto now = std::chrono::steady_clock::now();
        model.refresh({checking, figures(2)}, now);
        QCOMPARE(cell(model, 0, ConnectionsModel::User), QString());
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // Split in two because a \x escape takes in each hex digit that follows: "\xb6b" would be
        // read as one number. The bytes c3 b6 are the UTF-8 form of U+00F6.
        checking.user = "b\xc3\xb6"
                        "b smith";
        model.refresh({checking, figures(2)}, now);
        // One run for the row whose user became known, one for the ages.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 0);
        QCOMPARE(changed.at(0).at(1).toModelIndex().row(), 0);
        QCOMPARE(changed.at(0).at(0).toModelIndex().column(), int(ConnectionsModel::User));
        QCOMPARE(cell(model, 0, ConnectionsModel::User), QStringLiteral("b\u00f6b smith"));
        QCOMPARE(cell(model, 1, ConnectionsModel::User), QString());
    }

    // IPv6 hosts are shown in brackets, so the port stands apart from the address.
    void ipv6ClientsAndDestinationsAreBracketed() {
        ConnectionsModel model;
        ConnectionFigures connection = figures(1);
        connection.client = platform::Endpoint(*platform::IpAddress::parse("2001:db8::7"), 50000);
        // Stored without brackets, which are added for display only; port 443 comes from the
        // helper.
        connection.destinationHost = "2001:db8::1";
        ConnectionFigures datagrams = figures(2);
        datagrams.kind = SessionKind::UdpAssociate;
        datagrams.destinationHost = "::1";
        datagrams.destinationPort = 53;
        model.refresh({connection, datagrams}, std::chrono::steady_clock::now());
        QCOMPARE(cell(model, 0, ConnectionsModel::Client), QStringLiteral("[2001:db8::7]:50000"));
        QCOMPARE(cell(model, 0, ConnectionsModel::Destination), QStringLiteral("[2001:db8::1]:443"));
        QCOMPARE(cell(model, 1, ConnectionsModel::Destination), QStringLiteral("[::1]:53 (UDP)"));
    }

    void escapeClosesTheWindow() {
        // A gate without a listener is enough for the window, which then shows an empty list.
        TFrmConnections window(std::make_shared<AcceptGate>(), QStringLiteral("1604"));
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Escape is pressed in the list, where the focus usually is, and still has to close the
        // window around it.
        window.lstconnections->setFocus();
        QTest::keyClick(window.lstconnections, Qt::Key_Escape);
        QVERIFY(!window.isVisible());
    }

    void windowListsTenThousandConnectionsAndSortsByColumn() {
        const auto gate = std::make_shared<AcceptGate>();
        // Holding the pointers is what keeps the connections live; dropping one ends it in the
        // gate's figures.
        std::vector<std::shared_ptr<LiveConnection>> live;
        for (std::uint16_t port = 1; port <= 10000; ++port) {
            live.push_back(gate->activity().open(loopbackPeer(port)));
            // The remainder runs from 0 to 96, so the largest figure in the table is 96 bytes,
            // shared by many rows.
            live.back()->traffic().toClient.add(port % 97);
        }
        TFrmConnections window(gate, QStringLiteral("1604"));
        const QAbstractItemModel& shown = *window.lstconnections->model();
        // Neither shown nor polled: the window reads the gate while it is being built.
        QCOMPARE(shown.rowCount(), 10000);
        QCOMPARE(cell(shown, 0, ConnectionsModel::Client), QStringLiteral("127.0.0.1:1"));

        window.lstconnections->sortByColumn(ConnectionsModel::ToClient, Qt::DescendingOrder);
        QCOMPARE(cell(shown, 0, ConnectionsModel::ToClient), QStringLiteral("96 bytes"));
        window.lstconnections->sortByColumn(ConnectionsModel::Client, Qt::DescendingOrder);
        QCOMPARE(cell(shown, 0, ConnectionsModel::Client), QStringLiteral("127.0.0.1:10000"));

        // Drops ports 1 to 5000, which leaves 5001 to 10000.
        live.erase(live.begin(), live.begin() + 5000);
        // Called directly, so the test need not wait for the window's own update.
        window.refresh();
        QCOMPARE(shown.rowCount(), 5000);
        // The descending order by client outlives the refresh, so the lowest remaining port is in
        // the last row.
        QCOMPARE(cell(shown, 4999, ConnectionsModel::Client), QStringLiteral("127.0.0.1:5001"));
        QCOMPARE(window.lcount->text(), QStringLiteral("Live connections: 5000"));
    }
};

QTEST_MAIN(TestConnectionsWindow)
#include "test_connections_window.moc"
