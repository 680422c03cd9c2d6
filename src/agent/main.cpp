#include "agent/BackupDaemon.h"

#include <malloc.h>

int main(int argc, char** argv) {
    // glibc gives each new thread an arena of its own up to eight a core. A
    // backup's buffers are made on one thread and freed on another (a worker's
    // chunk on a sender or the committer), so threads sharing too few arenas
    // wait on each other's locks: four arenas for the job's dozens of threads
    // cost a tenth of its CPU. Sixteen keep that wait small while the arenas'
    // freed buffers stay few.
    mallopt(M_ARENA_MAX, 16);
    zarv::BackupDaemon daemon;
    return daemon.run(argc, argv);
}
