/*
 * Forwards text to qDebug without quoting, ending each message when the statement ends.
 */
#include "DebugMessage.h"

#include <QDebug>

namespace zarv::nativeui {

void debugMessage(const QString& text) { qDebug().noquote() << text; }

} // namespace zarv::nativeui
