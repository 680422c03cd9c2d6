#include "agent/BackupDaemon.h"

int main(int argc, char** argv) {
    zarv::BackupDaemon daemon;
    return daemon.run(argc, argv);
}
