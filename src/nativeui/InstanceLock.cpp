/*
 * Decides between first and further instances by a non-blocking flock on a file in the user's
 * runtime folder. The lock lives exactly as long as the open descriptor, which the returned object
 * owns.
 */
#include "nativeui/InstanceLock.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::nativeui {

QString InstanceLock::runtimeFolder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

QString InstanceLock::lockFilePath(const QString& folder) {
    return folder + QStringLiteral("/VaultringSharedMemoryKey.lock");
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(Outcome& outcome, QString& failure) {
    // Preset so that the early returns below only have to fill in the failure text.
    outcome = Outcome::Failed;
    const QString folder = runtimeFolder();
    if (folder.isEmpty()) {
        failure = QStringLiteral("no private runtime folder (XDG_RUNTIME_DIR) for the instance lock");
        return nullptr;
    }
    const QByteArray path = QFile::encodeName(lockFilePath(folder));
    // A file left by an earlier run is normal, so O_EXCL is not used: the lock counts, not the
    // file's existence. O_NOFOLLOW makes the open fail if the last path component is a symbolic
    // link.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        failure = QStringLiteral("unable to open the instance lock '%1': %2")
                      .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            outcome = Outcome::HeldElsewhere;
            return nullptr;
        }
        failure = QStringLiteral("unable to lock '%1': %2")
                      .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(error)));
        return nullptr;
    }
    ::fchmod(fd, 0600);
    outcome = Outcome::Acquired;
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

// Closing drops the lock. The file stays: removing it could let two processes lock different files
// of the same name.
InstanceLock::~InstanceLock() { ::close(fd_); }

} // namespace zarv::nativeui
