#include "nativeui/Resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void registerNativeUiResources() { Q_INIT_RESOURCE(nativeui); }

namespace zarv::nativeui {

void ensureResources() {
    static const bool registered = (registerNativeUiResources(), true);
    (void)registered;
}

} // namespace zarv::nativeui
