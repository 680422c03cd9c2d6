#include "agent/BackupDaemon.h"

#include <malloc.h>

int main(int argc, char** argv) {
    // glibc gives each new thread an arena of its own up to eight a core; the
    // agent's dozens of workers, senders and fetchers then each keep freed
    // chunk buffers apart. Four arenas held the backup's and the restore's
    // peaks lower at the same CPU time.
    mallopt(M_ARENA_MAX, 4);
    zarv::BackupDaemon daemon;
    return daemon.run(argc, argv);
}
