/*
 * Removes group and other permissions from newly created files: 0666 & ~077 = 0600.
 */
#include "nativeui/FileCreationMask.h"

#include <sys/stat.h>

namespace zarv::nativeui {

void usePrivateFileCreationMask() { umask(077); }

} // namespace zarv::nativeui
