#pragma once

namespace zarv::nativeui {

// Registers the program's compiled-in resources (":/images/...", ":/videos/...",
// ":/license.txt"). They live in a static library, whose registration the
// linker would otherwise drop; widgets that use them call this first.
void ensureResources();

} // namespace zarv::nativeui
