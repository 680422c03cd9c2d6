#pragma once

#include <iosfwd>
#include <memory>
#include <string>

namespace zarv {

// A new temporary file that no one else can have prepared: created with
// O_CREAT | O_EXCL | O_NOFOLLOW (an existing name or a link is never opened),
// readable and writable by the user only (0600), and removed when the object
// goes unless keep() was called. The name is the framework's temporary-file
// name ("tmp", process id, letters) after the caller's prefix, in the caller's
// folder (the system's temporary folder when empty).
class ExclusiveTemporaryFile {
public:
    // Throws Poco::FileException when no file could be created.
    explicit ExclusiveTemporaryFile(const std::string& folder = "", const std::string& prefix = "");
    ~ExclusiveTemporaryFile();
    ExclusiveTemporaryFile(const ExclusiveTemporaryFile&) = delete;
    ExclusiveTemporaryFile& operator=(const ExclusiveTemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    // Binary read and write over the created descriptor (never reopened by name).
    std::iostream& stream();
    // Rewinds for reading what was written: clears the end-of-file state, seeks to 0.
    void rewind();
    // Leaves the file in place (closed) when the object goes.
    void keep() { keep_ = true; }

private:
    struct Streams;

    std::string path_;
    bool keep_ = false;
    std::unique_ptr<Streams> streams_;
};

} // namespace zarv
