#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

// One window per user. The first start holds a lock file in the user's runtime folder and listens on a local
// socket beside it; a later start finds the lock held, asks the first to show its window and ends, before it
// could read or write the port list.
class SingleWindow : public QObject {
    Q_OBJECT
public:
    explicit SingleWindow(QObject* parent = nullptr);
    ~SingleWindow() override;

    // True when this process is the first: it then listens for later starts. False when another process is,
    // after asking it to show its window.
    bool claim();

signals:
    // A later start asked for the window.
    void showRequested();

private:
    void serve();

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};
