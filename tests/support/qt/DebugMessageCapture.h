#pragma once

#include <QString>
#include <QtGlobal>
#include <QStringList>

namespace zarv::test {

// Collects the framework's debug messages (qDebug) for the lifetime of the
// object, in place of the handler installed before it. GUI thread only.
class DebugMessageCapture {
public:
    DebugMessageCapture();
    ~DebugMessageCapture();
    DebugMessageCapture(const DebugMessageCapture&) = delete;
    DebugMessageCapture& operator=(const DebugMessageCapture&) = delete;

    const QStringList& messages() const { return messages_; }
    bool has(const QString& message) const { return messages_.contains(message); }
    bool hasStartingWith(const QString& prefix) const;
    void clear() { messages_.clear(); }

private:
    QStringList messages_;
    QStringList* previousMessages_;
    QtMessageHandler previousHandler_;
};

} // namespace zarv::test
