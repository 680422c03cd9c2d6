/*
 * Trims the C library's heap, asking for no spare room at its top.
 */
#include "utils/FreedMemory.h"

#include <malloc.h>

namespace zarv {

void returnFreedMemory() {
    ::malloc_trim(0);
}

} // namespace zarv
