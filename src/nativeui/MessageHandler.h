#pragma once

#include <QtGlobal>

namespace zarv::nativeui {

// Routes the framework's messages into the trace log: debug as it is,
// warnings, criticals and fatals behind "qWarning: ", "qCritical: " and
// "qFatal: " (a fatal then aborts the process); other types write nothing.
// The text is always written as data, never used as a format.
void traceLogMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

} // namespace zarv::nativeui
