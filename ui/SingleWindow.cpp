#include "ui/SingleWindow.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

namespace {

// A first start that holds the lock but is not listening yet gets this long to begin.
constexpr int AnswerWithinMs = 5000;
constexpr QByteArrayView ShowRequest = "show\n";

} // namespace

SingleWindow::SingleWindow(QObject* parent)
    : QObject(parent), folder_(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)) {
}

SingleWindow::~SingleWindow() = default;

bool SingleWindow::claim() {
    const QString socketPath = folder_ + QStringLiteral("/orvanel5.window");
    lock_ = std::make_unique<QLockFile>(folder_ + QStringLiteral("/orvanel5.lock"));
    const QDeadlineTimer deadline(AnswerWithinMs);
    while (true) {
        // A lock left by a process that is gone is taken over.
        if (lock_->tryLock(0)) {
            serve();
            return true;
        }
        QLocalSocket first;
        first.connectToServer(socketPath);
        if (first.waitForConnected(500)) {
            first.write(ShowRequest.data(), ShowRequest.size());
            first.waitForBytesWritten(1000);
            first.disconnectFromServer();
            return false;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

void SingleWindow::serve() {
    const QString socketPath = folder_ + QStringLiteral("/orvanel5.window");
    // A socket file left by a first start that ended without removing it; the lock says none runs now.
    QLocalServer::removeServer(socketPath);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath)) {
        qWarning("Later starts cannot reach this window: %s", qPrintable(server_->errorString()));
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* later = server_->nextPendingConnection()) {
            connect(later, &QLocalSocket::disconnected, later, &QObject::deleteLater);
            connect(later, &QLocalSocket::readyRead, this, [this, later] {
                if (later->readAll().contains('\n'))
                    emit showRequested();
            });
        }
    });
}
