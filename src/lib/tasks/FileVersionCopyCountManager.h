/*
 * Declares the copy-count pass as a chain of steps, from catalog to file to version to chunk,
 * where each step calls the next and hands down the session and identity. The object itself keeps
 * nothing but the task it polls, so no result of one file carries over to another.
 */
#pragma once

#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "tasks/Task.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>

#include <cstdint>

namespace zarv::backup::fileversioncopycount {

// One copy-count pass of the task it watches for a cancel.
class FileVersionCopyCountManager : public boost::enable_shared_from_this<FileVersionCopyCountManager>,
                                    private boost::noncopyable {
public:
    explicit FileVersionCopyCountManager(Task& task);

    // True for a cancelled pass as well; false when there is no session or the files can't be
    // read.
    bool updateCopyCount(const VRIdentifier& identity);
    bool updateCopyCountForFile(Poco::Data::Session& session, const VRIdentifier& identity,
                                const data::FileInfo& file);
    bool updateCopyCountForVersion(Poco::Data::Session& session, const VRIdentifier& identity,
                                   const data::StoredFileVersion& version);
    // On false, count is 0 but means "unknown", so look at the result first.
    bool getCopyCountForChunk(const VRIdentifier& identity, const data::StoredFileVersion& version,
                              const data::ChunkInfo& chunk, std::int32_t& count);
    // Always true: the write's own result is not looked at.
    bool saveActualCopyCount(Poco::Data::Session& session, const data::StoredFileVersion& version,
                             std::int32_t count);

private:
    bool isCancelling() const { return task_.state() == Task::Cancelling; }

    // Kept by reference: the task has to outlive this object.
    Task& task_;
};

} // namespace zarv::backup::fileversioncopycount
