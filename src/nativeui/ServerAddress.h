#pragma once

#include <QString>

namespace zarv::nativeui {

// The agent's UI API address for the pages: "http://127.0.0.1:" and the
// per-user "portNumber" (0 when it can't be read, or when another account's
// listener holds that port), read afresh at each call.
QString getServerAddress();

} // namespace zarv::nativeui
