#pragma once

#include <QString>

namespace zarv::nativeui {

// Writes the text as one of the framework's debug messages, exactly as given
// (no quotes, no added spaces). The application routes these into the trace log.
void debugMessage(const QString& text);

} // namespace zarv::nativeui
