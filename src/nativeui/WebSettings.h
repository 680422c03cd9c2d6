#pragma once

namespace zarv::nativeui {

// WebKit's global settings of the program: images and JavaScript on, plug-ins
// off (Qt widget objects still work), developer extras as asked, local
// content may read file URLs. Of the local pages only the web package's
// ("qrc") may reach the agent on http://127.0.0.1: it gets an access
// whitelist entry, and no other origin gains remote access.
void applyWebSettings(bool developerExtras);

// The per-user "webInspectorEnabled" reads exactly 1.
bool webInspectorEnabled();

} // namespace zarv::nativeui
