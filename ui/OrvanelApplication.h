#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <string>

// The application object: no exception ever crosses the event loop. A failure that ends a handler (a
// database failure, a stored port that is not a number) reaches the user in the error box instead.
class OrvanelApplication : public QApplication {
    Q_OBJECT
public:
    static inline const QString Title = QStringLiteral("Calverin Orvanel5");

    OrvanelApplication(int& argc, char** argv);

    // The user's data folder (QStandardPaths::AppDataLocation); nullopt when Qt knows none.
    static std::optional<std::u16string> dataFolder();

    // The last net, for a handler that is not run through runHandler.
    bool notify(QObject* receiver, QEvent* event) override;

    // Runs a window handler. A failure ends it and is shown here, before it could unwind through Qt's own
    // frames, which are built without exception support and would skip their clean-up.
    static void runHandler(const std::function<void()>& handler);

    // The error box for a failure: its message under the application title.
    static void showException(const std::exception& error);
    // The message gets a full stop unless its last character's code is that of '.' or lower.
    static void showError(const QString& message);
};
