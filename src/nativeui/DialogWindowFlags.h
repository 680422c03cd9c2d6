#pragma once

#include <Qt>

namespace zarv::nativeui {

// The program's dialogs have a title bar and a system menu only (no help or
// size buttons).
inline constexpr Qt::WindowFlags kDialogWindowFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;

} // namespace zarv::nativeui
