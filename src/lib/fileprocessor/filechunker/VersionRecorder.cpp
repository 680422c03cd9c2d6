/*
 * Records a file's version, its chunk rows and its completion or deletion in the backup catalog,
 * in two ways. The direct recorder makes each store call on its own session and announces the file
 * once its closing call succeeds. The job recorder queues writes on the job's catalog writer; they
 * share a RecordedVersion, which carries the version row to the chunk writes and a flag that stops
 * later writes once one fails. Completion or deletion is only noted in an Outcome, written later
 * on a session its caller gives. The latest version must be read first, since the new number comes
 * from it.
 */
#include "fileprocessor/filechunker/VersionRecorder.h"

#include "fileprocessor/filechunker/JobCatalogWriter.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "utils/NotificationCenter.h"

namespace zarv {

void VersionRecorder::addChunkThen(const data::StoredFileVersion& version, const data::ChunkInfo& chunk,
                                   ChunkRecorded recorded) {
    // Copies, because addChunk fills in the rows it is given and the caller's are const.
    // `recorded` is told of a failure too.
    data::StoredFileVersion writtenVersion = version;
    data::ChunkInfo row = chunk;
    const bool written = addChunk(writtenVersion, row);
    recorded(written, writtenVersion, row);
}

DirectVersionRecorder::DirectVersionRecorder(const VRIdentifier& identity) : identity_(identity) {}

// Opened at the first record and kept for the later ones.
Poco::Data::Session& DirectVersionRecorder::session() {
    if (!session_)
        session_.emplace(data::getBackupSession(identity_));
    return *session_;
}

void DirectVersionRecorder::announce(const data::FileInfo& file) const {
    if (auto center = getBackupNotificationCenter())
        center->fileVersionStored(identity_, file);
}

bool DirectVersionRecorder::readLatestVersion(const std::string& fileInfoGUID, data::StoredFileVersion& latest) {
    return data::StoredFileVersionStore(&session()).getLatestFileVersion(fileInfoGUID, latest);
}

bool DirectVersionRecorder::addVersion(const data::FileInfo& file, data::StoredFileVersion& version) {
    return data::StoredFileVersionStore(&session()).addFileVersion(file, version);
}

bool DirectVersionRecorder::addChunk(data::StoredFileVersion& version, data::ChunkInfo& chunk) {
    return data::ChunkInfoStore(&session()).addChunk(version, chunk);
}

bool DirectVersionRecorder::completeVersion(const data::FileInfo& file, const data::StoredFileVersion& version) {
    if (!data::StoredFileVersionStore(&session()).updateStatusAndDates(version))
        return false;
    announce(file);
    return true;
}

bool DirectVersionRecorder::addDeletion(const data::FileInfo& file, data::StoredFileVersion& deletion) {
    if (!data::StoredFileVersionStore(&session()).addFileVersion(file, deletion))
        return false;
    announce(file);
    return true;
}

bool DirectVersionRecorder::commitRecorded(data::StoredFileVersion& version) {
    // Nothing is queued here, so there is nothing left to commit and only the version itself is
    // checked.
    return version.isValid();
}

JobVersionRecorder::JobVersionRecorder(JobCatalogWriter& writer)
    : writer_(writer), records_(std::make_shared<RecordedVersion>()) {}

bool JobVersionRecorder::readLatestVersion(const std::string& fileInfoGUID, data::StoredFileVersion& latest) {
    bool read = true;
    if (knownLatest_)
        latest = *knownLatest_;
    else
        read = writer_.read([&](Poco::Data::Session& session) {
            return data::StoredFileVersionStore(&session).getLatestFileVersion(fileInfoGUID, latest);
        });
    // A latest version numbered 4 gives 5; none gives 1. addVersion and addDeletion use this
    // number, so a read made after them comes too late.
    nextVersionNumber_ = latest.isValid() ? latest.versionNumber + 1 : 1;
    return read;
}

namespace {

// Runs one of the file's writes unless an earlier one did not take effect. One
// that fails (or throws) stops the file's later writes at once, those of the
// same group included.
template <class Write>
bool runFileWrite(RecordedVersion& records, Write&& write) {
    if (records.undone)
        return false;
    // Set before the call, so that a write that throws leaves the file stopped; only a write that
    // returns true clears it again.
    records.undone = true;
    records.undone = !write();
    return !records.undone;
}

// Told after the group: a write of the file that did not commit stops the file.
JobCatalogWriter::Committed stopFileUnless(const std::shared_ptr<RecordedVersion>& records) {
    return [records](bool written) {
        if (!written)
            records->undone = true;
    };
}

} // namespace

// Returns before the row is written, so `version` gets no id here; addChunk or commitRecorded
// hands it back. The queued functions hold the shared records and a copy of the number, not the
// recorder, so they do not depend on its lifetime.
bool JobVersionRecorder::addVersion(const data::FileInfo& file, data::StoredFileVersion& version) {
    records_->file = file;
    records_->version = version;
    records_->prepared = version;
    writer_.addBeforeSend(
        [records = records_, number = nextVersionNumber_](Poco::Data::Session& session) {
            // Run again after a failed group: from the row as prepared.
            records->version = records->prepared;
            // Set before the group commits, because chunk writes later in the same group test it
            // before they use the version's row.
            records->versionWritten = runFileWrite(*records, [&] {
                return data::StoredFileVersionStore(&session).addStoringVersion(records->file, number,
                                                                                records->version);
            });
            return records->versionWritten;
        },
        [records = records_](bool written) {
            if (written)
                return;
            // Its id is given to another version by the next group.
            records->version = records->prepared;
            // Left true, this would let commitRecorded report a version that is not in the
            // catalog, and leftOver offer it for abandoning.
            records->versionWritten = false;
            records->undone = true;
        });
    return true;
}

void JobVersionRecorder::addFileWrite(JobCatalogWriter::Write write) {
    writer_.addBeforeSend(
        [records = records_, write = std::move(write)](Poco::Data::Session& session) {
            // The result goes back to the writer as the group's own, while `undone` keeps it for
            // the file's later writes.
            return runFileWrite(*records, [&] { return write(session); });
        },
        stopFileUnless(records_));
}

namespace {

// The chunk's row, from the row as prepared each time its batch runs.
JobCatalogWriter::Write chunkWrite(const std::shared_ptr<RecordedVersion>& records,
                                   const std::shared_ptr<data::ChunkInfo>& row, const data::ChunkInfo& prepared,
                                   std::int32_t ordinal) {
    // `row` is shared with whoever reads the written chunk afterwards, while `prepared` is a copy
    // held by the write: a second run starts without anything the first one put in the row.
    return [records, row, prepared, ordinal](Poco::Data::Session& session) {
        *row = prepared;
        return runFileWrite(*records, [&] {
            // A chunk row needs its version's row. Without one the store is not called, and the
            // false result stops the file.
            return records->versionWritten &&
                   data::ChunkInfoStore(&session).addNumberedChunk(records->version, *row, ordinal);
        });
    };
}

} // namespace

bool JobVersionRecorder::addChunk(data::StoredFileVersion& version, data::ChunkInfo& chunk) {
    auto row = std::make_shared<data::ChunkInfo>(chunk);
    // Chunks are recorded in the file's order.
    const bool written = writer_.addAndCommit(chunkWrite(records_, row, chunk, ++chunksRecorded_),
                                              stopFileUnless(records_));
    version = records_->version;
    if (written)
        chunk = *row;
    return written;
}

void JobVersionRecorder::addChunkThen(const data::StoredFileVersion&, const data::ChunkInfo& chunk,
                                      ChunkRecorded recorded) {
    auto row = std::make_shared<data::ChunkInfo>(chunk);
    // The ordinal is fixed here, when the chunk is queued, so calls must come in the file's chunk
    // order. The version passed in is not used: its id may not be known yet, and the write takes
    // it from the shared records.
    writer_.addBeforeSend(chunkWrite(records_, row, chunk, ++chunksRecorded_),
                          [records = records_, row, recorded = std::move(recorded)](bool written) {
                              if (!written)
                                  records->undone = true;
                              // Told after `undone` is set, so the file is already stopped when
                              // the callback hears of a failure. On failure the row may hold
                              // values that were not committed.
                              recorded(written, records->version, *row);
                          });
}

// Writes nothing yet. The outcome keeps a pointer to the records rather than a copy, since the
// version's id may still be unknown. Not to be called after takeOutcome, which leaves outcome_
// null.
bool JobVersionRecorder::completeVersion(const data::FileInfo& file, const data::StoredFileVersion& version) {
    outcome_->file = file;
    outcome_->completed = version;
    outcome_->records = records_;
    return true;
}

bool JobVersionRecorder::addDeletion(const data::FileInfo& file, data::StoredFileVersion& deletion) {
    outcome_->file = file;
    outcome_->deletion = deletion;
    outcome_->deletionNumber = nextVersionNumber_;
    return true;
}

bool JobVersionRecorder::commitRecorded(data::StoredFileVersion& version) {
    // Needed before the records are read, as the committing thread fills them in. The answer
    // concerns the version row alone: it is true even when a later chunk write failed.
    writer_.commit();
    version = records_->version;
    return records_->versionWritten;
}

// Changes only local copies, so the same outcome can be written again from the same state if its
// group has to be run again.
bool JobVersionRecorder::Outcome::write(Poco::Data::Session& session, bool clearMark) const {
    data::StoredFileVersionStore versions(&session);
    data::FileInfoStore files(&session);
    if (completed) {
        // A version must not be completed when one of its chunk rows or other writes is lacking,
        // even though its own row is there.
        if (!records || records->undone || !records->versionWritten)
            return false;
        data::StoredFileVersion version = records->version;
        // The row was inserted with the dates in the records. If completion brings the same two
        // dates, only the status needs updating; if either differs, both are written with it.
        const bool datesAsInserted = version.origDateStored == completed->origDateStored &&
                                     version.versionDate == completed->versionDate;
        version.status = completed->status;
        version.origDateStored = completed->origDateStored;
        version.versionDate = completed->versionDate;
        const bool updated =
            datesAsInserted ? versions.updateOwnStatus(version) : versions.updateOwnStatusAndDates(version);
        // The newest version of the file, and not deleted: the latest.
        return updated &&
               files.closeBackedUpFile(file, version.versionNumber, true, clearMark);
    }
    if (deletion) {
        data::StoredFileVersion record = *deletion;
        // The deletion takes a version number of its own: after a latest version 4 both the record
        // and the file's closing row get 5. `false` marks the file as no longer there.
        return versions.addStoringVersion(file, deletionNumber, record) &&
               files.closeBackedUpFile(file, deletionNumber, false, clearMark);
    }
    // Neither completed nor deleted: there is no version to write, and without `clearMark` the
    // file's row is left alone and this counts as success.
    return !clearMark || files.clearHasChangedIfUnchanged(file);
}

// Empty for a deletion, and for a version whose row was not committed, as neither leaves a version
// at status 1 behind.
std::optional<data::StoredFileVersion> JobVersionRecorder::Outcome::leftOver() const {
    if (!completed || !records || !records->versionWritten)
        return std::nullopt;
    return records->version;
}

} // namespace zarv
