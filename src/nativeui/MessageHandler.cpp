/*
 * Adds a prefix by message type and writes each known type to the trace log as UTF-8.
 */
#include "nativeui/MessageHandler.h"

#include "utils/Logging.h"

#include <QString>

#include <cstdlib>

namespace zarv::nativeui {

void traceLogMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Kept in a variable because constData points into it during the log call.
    const QByteArray text = message.toUtf8();
    switch (type) {
    case QtDebugMsg:
        logTracef("%s", text.constData());
        break;
    case QtWarningMsg:
        logTracef("qWarning: %s", text.constData());
        break;
    case QtCriticalMsg:
        logTracef("qCritical: %s", text.constData());
        break;
    case QtFatalMsg:
        logTracef("qFatal: %s", text.constData());
        // Comes after the log call so that the reason for the abort is recorded.
        std::abort();
    default:
        break;
    }
}

} // namespace zarv::nativeui
