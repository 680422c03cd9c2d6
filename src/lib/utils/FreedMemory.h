#pragma once

namespace zarv {

// Hands what the allocator keeps free, in every thread's arena, back to the
// system: for the end of work that peaked (a job, a restore, a large request)
// in a process that outlives it.
void returnFreedMemory();

} // namespace zarv
