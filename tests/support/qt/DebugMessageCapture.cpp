/*
 * Steers Qt's messages into the newest capture's list through a global pointer, because a message
 * handler is a plain function without an object; each capture restores the list and handler it
 * found, so nested captures must end in reverse order.
 */
#include "DebugMessageCapture.h"

namespace zarv::test {

namespace {
QStringList* currentMessages = nullptr;

void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Warnings and other types are dropped while a capture is active.
    if (type == QtDebugMsg && currentMessages)
        currentMessages->append(message);
}
} // namespace

DebugMessageCapture::DebugMessageCapture() : previousMessages_(currentMessages) {
    currentMessages = &messages_;
    previousHandler_ = qInstallMessageHandler(collect);
}

DebugMessageCapture::~DebugMessageCapture() {
    qInstallMessageHandler(previousHandler_);
    currentMessages = previousMessages_;
}

bool DebugMessageCapture::hasStartingWith(const QString& prefix) const {
    for (const QString& message : messages_)
        if (message.startsWith(prefix))
            return true;
    return false;
}

} // namespace zarv::test
