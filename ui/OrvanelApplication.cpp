#include "ui/OrvanelApplication.h"

#include "store/DatabaseLocation.h"
#include "store/SQLiteTable3.h"
#include "ui/MessageBoxes.h"

#include <QStandardPaths>

OrvanelApplication::OrvanelApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // Named here rather than taken from the executable's name, so that the data folder is the one orvanel5d
    // resolves by itself. No organisation name: it would add a folder level the runner does not know.
    setApplicationName(QString::fromLatin1(kApplicationFolder));
}

std::optional<std::u16string> OrvanelApplication::dataFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        return std::nullopt;
    return folder.toStdU16String();
}

bool OrvanelApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        showException(error);
    }
    return false;
}

void OrvanelApplication::runHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        showException(error);
    }
}

void OrvanelApplication::showException(const std::exception& error) {
    // A database message is UTF-16 text of its own; what() is its UTF-8 copy.
    const auto* database = dynamic_cast<const ESQLiteException*>(&error);
    showError(database ? QString::fromStdU16String(database->message()) : QString::fromUtf8(error.what()));
}

void OrvanelApplication::showError(const QString& message) {
    QString text = message;
    if (!text.isEmpty() && text.back().unicode() > u'.')
        text += u'.';
    MessageBoxes::show(MessageBoxes::Kind::Error, text, Title);
}
