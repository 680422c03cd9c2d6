/*
 * Creates a file under a fresh name and keeps working through the descriptor from that one open
 * call. The constructor tries candidate names until one is new, then wraps the descriptor in
 * Streams. The destructor closes the streams before it decides whether to unlink the path.
 */
#include "utils/ExclusiveTemporaryFile.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <istream>
#include <unistd.h>

namespace zarv {

namespace {

// Names already taken (by an earlier process of the same id) are skipped.
constexpr int kCreateAttempts = 100;

std::string candidateName(const std::string& folder, const std::string& prefix) {
    Poco::Path name(Poco::TemporaryFile::tempName(folder));
    name.setFileName(prefix + name.getFileName());
    return name.toString();
}

} // namespace

struct ExclusiveTemporaryFile::Streams {
    explicit Streams(int fd) : buffer(fd, std::ios::in | std::ios::out | std::ios::binary), stream(&buffer) {}

    // Declared before the stream, which uses it: members are built in this order and destroyed in
    // reverse.
    __gnu_cxx::stdio_filebuf<char> buffer; // owns and closes the descriptor
    std::iostream stream;
};

ExclusiveTemporaryFile::ExclusiveTemporaryFile(const std::string& folder, const std::string& prefix) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const std::string candidate = candidateName(folder, prefix);
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path_ = candidate;
            streams_ = std::make_unique<Streams>(fd);
            return;
        }
        // Only a taken name is worth another attempt; a missing folder or denied access would fail
        // each time.
        if (errno != EEXIST) {
            throw Poco::FileException("cannot create temporary file", candidate + ": " + std::strerror(errno));
        }
    }
    throw Poco::FileException("cannot create temporary file", folder);
}

ExclusiveTemporaryFile::~ExclusiveTemporaryFile() {
    streams_.reset();
    if (!keep_) {
        ::unlink(path_.c_str());
    }
}

std::iostream& ExclusiveTemporaryFile::stream() { return streams_->stream; }

void ExclusiveTemporaryFile::rewind() {
    std::iostream& s = stream();
    // Reading to the end leaves the fail state set, and seekg would not move until it is cleared.
    s.clear();
    s.flush();
    s.seekg(0);
}

} // namespace zarv
