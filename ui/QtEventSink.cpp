#include "ui/QtEventSink.h"

#include <QtGlobal>

void QtEventSink::event(Level level, const std::string& message) {
    if (level == Level::Info)
        qInfo("%s", message.c_str());
    else
        qWarning("%s", message.c_str());
}
