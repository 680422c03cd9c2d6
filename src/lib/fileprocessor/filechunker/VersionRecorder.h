#pragma once

#include "fileprocessor/filechunker/JobCatalogWriter.h"

#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarv {

// What the queued writes of one file share with the file's chunker: written
// on the committing thread, read by the chunker once its commit has returned.
// Between groups it says what is committed: a group that did not commit takes
// back what its writes set here before the next group runs.
struct RecordedVersion {
    data::FileInfo file;
    data::StoredFileVersion version;
    // The version as prepared, before its row was written: what `version`
    // starts from each time its group runs.
    data::StoredFileVersion prepared;
    // The version row is committed (or written in the group now running).
    bool versionWritten = false;
    // One of the file's writes did not take effect: none of its later ones run.
    bool undone = false;
};

// Where a file chunker records the version it makes. The one rule: a chunk is
// sent only under rows that are committed, so addChunk returns once the
// chunk's row and everything recorded before it (its version at status 1) are.
class VersionRecorder {
public:
    virtual ~VersionRecorder() = default;

    // The file's latest version (read to learn that the catalog answers).
    virtual bool readLatestVersion(const std::string& fileInfoGUID, data::StoredFileVersion& latest) = 0;
    // The version at status 1; its id may be known only once addChunk or
    // commitRecorded has returned.
    virtual bool addVersion(const data::FileInfo& file, data::StoredFileVersion& version) = 0;
    // The chunk's row; on return it is committed and `version` and `chunk` carry their ids.
    virtual bool addChunk(data::StoredFileVersion& version, data::ChunkInfo& chunk) = 0;
    // Told whether the chunk's row was committed, with the version and the
    // chunk as written.
    using ChunkRecorded =
        std::function<void(bool written, const data::StoredFileVersion& version, const data::ChunkInfo& chunk)>;
    // The chunk's row, without waiting for its commit: `recorded` is told
    // once it has returned, perhaps on the committing thread (then it must
    // stay short: no network request, no catalog write). By default the row
    // is committed at once and `recorded` told on this thread.
    virtual void addChunkThen(const data::StoredFileVersion& version, const data::ChunkInfo& chunk,
                              ChunkRecorded recorded);
    // Every chunk accepted: the version at status 2, then announced.
    virtual bool completeVersion(const data::FileInfo& file, const data::StoredFileVersion& version) = 0;
    // The file is gone: its deletion record, then announced.
    virtual bool addDeletion(const data::FileInfo& file, data::StoredFileVersion& deletion) = 0;
    // Commits what was recorded; `version` carries its id. False when the
    // version was never written.
    virtual bool commitRecorded(data::StoredFileVersion& version) = 0;
};

// Each record committed at once on one session of the identity, and the
// version announced (`fileVersionStored`) as soon as it is complete: a
// chunker on its own.
class DirectVersionRecorder final : public VersionRecorder {
public:
    explicit DirectVersionRecorder(const VRIdentifier& identity);

    bool readLatestVersion(const std::string& fileInfoGUID, data::StoredFileVersion& latest) override;
    bool addVersion(const data::FileInfo& file, data::StoredFileVersion& version) override;
    bool addChunk(data::StoredFileVersion& version, data::ChunkInfo& chunk) override;
    bool completeVersion(const data::FileInfo& file, const data::StoredFileVersion& version) override;
    bool addDeletion(const data::FileInfo& file, data::StoredFileVersion& deletion) override;
    bool commitRecorded(data::StoredFileVersion& version) override;

private:
    Poco::Data::Session& session();
    void announce(const data::FileInfo& file) const;

    VRIdentifier identity_;
    std::optional<Poco::Data::Session> session_;
};

// One file of a backup job: the version (numbered from the latest one read
// before it) and its chunk rows join the job's groups; the version's
// completion (or the deletion record) is kept as the file's outcome, which the
// job commits with the file's other closing writes and announces after that
// commit. Reads go through the job's connection.
class JobVersionRecorder final : public VersionRecorder {
public:
    explicit JobVersionRecorder(JobCatalogWriter& writer);

    bool readLatestVersion(const std::string& fileInfoGUID, data::StoredFileVersion& latest) override;
    bool addVersion(const data::FileInfo& file, data::StoredFileVersion& version) override;
    bool addChunk(data::StoredFileVersion& version, data::ChunkInfo& chunk) override;
    void addChunkThen(const data::StoredFileVersion& version, const data::ChunkInfo& chunk,
                      ChunkRecorded recorded) override;
    bool completeVersion(const data::FileInfo& file, const data::StoredFileVersion& version) override;
    bool addDeletion(const data::FileInfo& file, data::StoredFileVersion& deletion) override;
    bool commitRecorded(data::StoredFileVersion& version) override;

    // The file's latest version as the job read it (not valid for none): no
    // read of its own then.
    void knowLatest(const data::StoredFileVersion& latest) { knownLatest_ = latest; }

    // Another write of the file among the rows a send needs: it runs only
    // while every earlier write of the file took effect, and fails the file
    // when it does not.
    void addFileWrite(JobCatalogWriter::Write write);

    // The version's completion or the deletion record, for the file's closing group.
    struct Outcome {
        std::optional<data::StoredFileVersion> completed;
        std::optional<data::StoredFileVersion> deletion;
        // One above the file's latest version as read: the deletion record's.
        std::int32_t deletionNumber = 0;
        data::FileInfo file;
        // The version as written (its id is known only once its group has run).
        std::shared_ptr<const RecordedVersion> records;

        // Its rows, with the file's closing columns (hasChanged cleared
        // unless the file changed since it was read, when `clearMark`); true
        // when there are none. False too when the version row it completes
        // was never committed or is not the file's.
        bool write(Poco::Data::Session& session, bool clearMark) const;
        // The version at status 1 a failed completion leaves: one to abandon.
        std::optional<data::StoredFileVersion> leftOver() const;
    };
    const Outcome& outcome() const { return *outcome_; }
    // The outcome moved out, once the file's end has no more use for the recorder.
    std::unique_ptr<Outcome> takeOutcome() { return std::move(outcome_); }

private:
    JobCatalogWriter& writer_;
    std::optional<data::StoredFileVersion> knownLatest_;
    // One above the file's latest version as read (deletion records count).
    std::int32_t nextVersionNumber_ = 1;
    std::shared_ptr<RecordedVersion> records_;
    // Chunk rows recorded so far: the next one's ordinal is one above.
    std::atomic<std::int32_t> chunksRecorded_{0};
    // Apart from the recorder: a file's recorder and closing rows are each
    // then allocated below the size (1 KiB) whose every allocation has the
    // allocator gather the small blocks other threads freed.
    std::unique_ptr<Outcome> outcome_ = std::make_unique<Outcome>();
};

} // namespace zarv
