#pragma once

#include <string>

namespace zarv::platform {

// The platform's known folders, found through the XDG base directories. Each
// result is an absolute folder without a trailing "/", or the empty text when
// it cannot be determined. A relative XDG value is ignored, as the XDG rules say.

// Per-user application data: $XDG_DATA_HOME, else ~/.local/share.
std::string userDataFolder();

// All-users application data: the first entry of $XDG_DATA_DIRS, else /usr/local/share.
std::string commonDataFolder();

// Per-user configuration (home of the user hive and the protection key):
// $XDG_CONFIG_HOME, else ~/.config.
std::string userConfigFolder();

// Machine-wide configuration (home of the machine hive): the first entry of
// $XDG_CONFIG_DIRS, else /etc/xdg.
std::string commonConfigFolder();

} // namespace zarv::platform
