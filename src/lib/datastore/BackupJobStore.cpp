/*
 * Keeps the runs of backup plans in SQLite tables: creating a job also fills its work list of
 * files, whose statuses are then updated one at a time, while separate activity rows add up what
 * each run stored. Public calls run their SQL through runCatching or one of the transaction
 * helpers and hand back a bool. Large work lists are read into JobFileList, which packs each file
 * into a few bytes. The activity calls have an order: startActivity inserts the row that
 * addActivityProgress and setActivityEndTime later find by the same job id and start time. The
 * TypeHandler functions at the end translate between rows and objects, so their column order must
 * agree with the SQL text.
 */
#include "datastore/BackupJobStore.h"

#include "datastore/FileInfoStore.h"
#include "datastore/SchemaVersion.h"
#include "datastore/StoreOperation.h"
#include "utils/Identifiers.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>
#include <Poco/Nullable.h>

#include <cstring>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {

const std::string kJobTable = "BackupJob";
const std::string kJobFilesTable = "BackupJobFiles";
const std::string kActivityTable = "BackupJobActivity";

const std::string kSelectJobs = "SELECT jobID, backupPlanGUID, status, startTime, endTime From BackupJob";
// Built from kSelectJobs while statics are initialised, which runs from top to bottom within a
// file, so it has to stay below it. The order by startTime is also what makes an appended LIMIT 1
// yield the oldest job.
const std::string kPlanJobsExceptStatus = kSelectJobs + " WHERE backupPlanGUID = ? AND status != ? ORDER BY startTime";
// The enum value as a plain int, ready to be bound as a parameter.
const int kCompleteStatus = BackupJob::kComplete;

const std::string kCreateJobFilesVersion2 =
    "CREATE TABLE BackupJobFiles (jobID TEXT NOT NULL, fileInfoGUID TEXT NOT NULL, status INT NOT NULL, "
    "UNIQUE(jobID, fileInfoGUID), FOREIGN KEY(jobID) REFERENCES BackupJob(jobID),FOREIGN KEY(fileInfoGUID) "
    "REFERENCES FileInfo(fileInfoGUID))";

} // namespace

bool BackupJob::operator==(const BackupJob& other) const
{
    return jobID == other.jobID && backupPlanGUID == other.backupPlanGUID && status == other.status &&
           startTime == other.startTime && endTime == other.endTime;
}

BackupJobStore::BackupJobStore(Poco::Data::Session* session) : BaseStore(session) {}

void BackupJobStore::getTableNames(std::vector<std::string>& names)
{
    names.push_back(kJobTable);
    names.push_back(kJobFilesTable);
    names.push_back(kActivityTable);
}

// Counted per table: BackupJob still has its first layout, while the work lists and the activity
// table each have one upgrade step.
int BackupJobStore::getLatestVersion(const std::string& table) { return table == kJobTable ? 1 : 2; }

// Creates the version 1 layouts. Later columns and constraints belong in upgradeSchema: adding
// endTime to the activity table here, for example, would make the ALTER TABLE of version 2 fail on
// a duplicate column.
void BackupJobStore::createSchema(const std::string& table)
{
    if (table == kJobTable) {
        session() << "CREATE TABLE BackupJob (jobID TEXT NOT NULL, backupPlanGUID TEXT NOT NULL, status INT NOT "
                     "NULL,startTime INT NOT NULL,endTime INT)",
            now;
    } else if (table == kJobFilesTable) {
        session() << "CREATE TABLE BackupJobFiles (jobID TEXT NOT NULL, fileInfoGUID TEXT NOT NULL, status INT NOT "
                     "NULL, FOREIGN KEY(jobID) REFERENCES BackupJob(jobID),FOREIGN KEY(fileInfoGUID) REFERENCES "
                     "FileInfo(fileInfoGUID))",
            now;
    } else {
        session() << "CREATE TABLE BackupJobActivity (backupPlanGUID TEXT NOT NULL, backupJobID TEXT NOT NULL, "
                     "startTime INT NOT NULL, kbBackedUp INT NOT NULL, filesBackedUp INT NOT NULL)",
            now;
    }
}

void BackupJobStore::upgradeSchema(const std::string& table, int version)
{
    if (table == kJobTable || version != 2)
        return;
    if (table == kJobFilesTable) {
        // The work lists of the first layout are discarded.
        if (!dropTableAndVersion(kJobFilesTable, session()))
            throw Poco::Data::DataException("cannot drop " + kJobFilesTable);
        // The new layout adds UNIQUE(jobID, fileInfoGUID). SQLite backs it with an index, which
        // lets a single file's status be updated without scanning the job's rows.
        session() << kCreateJobFilesVersion2, now;
    } else {
        session() << "ALTER TABLE BackupJobActivity ADD COLUMN endTime INT", now;
        // Rows from version 1 have no recorded end, so they get one 15 minutes after their start:
        // a startTime of 1000 gives an endTime of 1900.
        session() << "UPDATE BackupJobActivity SET endTime=startTime+(60*15)", now;
    }
}

// The literal 0 is BackupJobFile::kPending. This filter and the one of the next statement must not
// select the same file for a plan, because UNIQUE(jobID, fileInfoGUID) would then make the second
// insert fail.
const std::string BackupJobStore::kAddChangedJobFilesStatement =
    "INSERT INTO BackupJobFiles(jobID, fileInfoGUID, status) SELECT ?, fileInfoGUID, 0 FROM FileInfo " +
    makeChangedEntriesFilter(ChangedFilesAndLinks);
const std::string BackupJobStore::kAddNowFittingJobFilesStatement =
    "INSERT INTO BackupJobFiles(jobID, fileInfoGUID, status) SELECT ?, fileInfoGUID, 0 FROM FileInfo " +
    makeNowFittingEntriesFilter(ChangedFilesAndLinks);

// The old jobs are deleted by planGUID, but the new row and its work list use job.backupPlanGUID,
// so the caller must fill in both with the same plan.
bool BackupJobStore::createJob(const std::string& planGUID, BackupJob& job)
{
    // A row for each changed file: a first backup's may be millions.
    return runInSpillingTransaction(*this, session(), [&] {
        session() << "DELETE FROM BackupJob WHERE backupPlanGUID = ?", bind(dbText(planGUID)), now;
        // Replaces whatever id the caller had set, before the id is used by the inserts below.
        job.jobID = createRandomUuidString();
        session() << "INSERT INTO BackupJob(jobID, backupPlanGUID, status, startTime, endTime) VALUES (?, ?, ?, ?, ?)",
            useRef(job), now;
        for (const std::string* rows : {&kAddChangedJobFilesStatement, &kAddNowFittingJobFilesStatement})
            session() << *rows, bind(dbText(job.jobID)), bind(dbText(job.backupPlanGUID)), now;
        // A copy, because getJob takes the id by reference and overwrites job, including
        // job.jobID, while reading.
        const std::string jobID = job.jobID;
        return getJob(jobID, job);
    });
}

bool BackupJobStore::updateJob(BackupJob& job)
{
    return runInTransaction(*this, session(), [&] {
        const std::string jobID = job.jobID;
        // The bound job fills the first five placeholders in the order of its TypeHandler, and the
        // copied id fills the sixth. Both ids are the same, so a job cannot be given another id
        // this way.
        session() << "UPDATE BackupJob SET jobID = ?, backupPlanGUID = ?, status = ?, startTime = ?, endTime = ? "
                     "WHERE jobID = ?",
            useRef(job), bind(dbText(jobID)), now;
        return getJob(jobID, job);
    });
}

bool BackupJobStore::getJob(const std::string& jobID, BackupJob& job)
{
    return runCatching(*this, [&] {
        selectRow(session(), "SELECT jobID, backupPlanGUID, status, startTime, endTime FROM BackupJob WHERE jobID = ?",
                  job, dbText(jobID));
    });
}

bool BackupJobStore::getAllJobs(std::list<BackupJob>& jobs)
{
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT jobID, backupPlanGUID, status, startTime, endTime FROM BackupJob", jobs);
    });
}

bool BackupJobStore::getJobsForPlan(const std::string& planGUID, std::list<BackupJob>& jobs)
{
    return runCatching(*this,
                       [&] { appendRows(session(), kSelectJobs + " WHERE backupPlanGUID = ?", jobs, dbText(planGUID)); });
}

bool BackupJobStore::getJobsForPlanExceptStatus(const std::string& planGUID, std::list<BackupJob>& jobs)
{
    return runCatching(*this,
                       [&] { appendRows(session(), kPlanJobsExceptStatus, jobs, dbText(planGUID), kCompleteStatus); });
}

bool BackupJobStore::getFirstJobForPlanExceptStatus(const std::string& planGUID, BackupJob& job)
{
    return runCatching(*this, [&] {
        // Relies on the ORDER BY at the end of the shared statement: the limit keeps the row with
        // the smallest startTime.
        selectRow(session(), kPlanJobsExceptStatus + " LIMIT 1", job, dbText(planGUID), kCompleteStatus);
    });
}

bool BackupJobStore::deleteJob(const std::string& jobID)
{
    // Every row of the job goes, a first backup's millions too.
    return runInSpillingTransaction(*this, session(), [&] {
        // The work list goes first because its rows reference the job. Activity rows are left in
        // place, so getDailyActivity still counts the runs of a deleted job.
        session() << "DELETE FROM BackupJobFiles WHERE jobID = ?", bind(dbText(jobID)), now;
        session() << "DELETE FROM BackupJob WHERE jobID = ?", bind(dbText(jobID)), now;
    });
}

bool BackupJobStore::deleteCompletedJobs()
{
    return runInSpillingTransaction(*this, session(), [&] {
        // The jobs are collected before the first deletion, so the table is not being read while
        // its rows are removed.
        std::list<BackupJob> completed;
        appendRows(session(), kSelectJobs + " WHERE status = ?", completed, kCompleteStatus);
        for (const BackupJob& job : completed) {
            // deleteJob runs inside the transaction opened here. Returning false on the first
            // failure also gives up the deletions already made in this loop.
            if (!deleteJob(job.jobID))
                return false;
        }
        return true;
    });
}

namespace {

// A work list entry: a tag byte, the status when it is not one of the four
// (4 bytes), then the file's id (16 bytes, or its text).
constexpr std::uint8_t kIdText = 0;
constexpr std::uint8_t kIdLowerCase = 1;
constexpr std::uint8_t kIdUpperCase = 2;
// Mask for the two low bits of the tag, which hold one of the three id forms above. The status
// sits in the bits over them: a lower-case id with status kDone (2) gives 1 | 2 << 2 = 9.
constexpr std::uint8_t kIdForm = 3;
constexpr std::uint8_t kStatusShift = 2;
// One more than kFailed, the highest status that fits in the tag. A new status value would collide
// with it unless this marker and the range check in add change too.
constexpr std::uint8_t kStatusApart = 4; // in the tag's status bits
// Tells how many bytes lie between the tag and the id. Both readers use it, so they agree on where
// the id begins.
std::size_t statusBytes(std::uint8_t tag)
{
    return (tag >> kStatusShift) == kStatusApart ? sizeof(std::int32_t) : 0;
}

} // namespace

// Needs index < size(). An entry starts where the one before it ends: with ends_ holding 17 and
// 34, entry 1 is the 17 bytes from offset 17. The view points into entries_, so it must not be
// kept across add or shrinkToFit.
std::string_view JobFileList::entry(std::size_t index) const
{
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(entries_).substr(begin, ends_[index] - begin);
}

std::string JobFileList::fileInfoGUID(std::size_t index) const
{
    const std::string_view read = entry(index);
    const auto tag = static_cast<std::uint8_t>(read[0]);
    // Skips the tag and, when present, the status: the id starts at byte 1 or at byte 5.
    const std::string_view id = read.substr(1 + statusBytes(tag));
    const std::uint8_t form = tag & kIdForm;
    if (form == kIdText)
        return std::string(id);
    std::string text;
    // A packed id has lost its letter case, so the form in the tag decides which case the text
    // gets back.
    appendGuidText(reinterpret_cast<const unsigned char*>(id.data()),
                   form == kIdUpperCase ? GuidTextCase::Upper : GuidTextCase::Lower, text);
    return text;
}

BackupJobFile::Status JobFileList::status(std::size_t index) const
{
    const std::string_view read = entry(index);
    const auto tag = static_cast<std::uint8_t>(read[0]);
    if (statusBytes(tag) == 0)
        return static_cast<BackupJobFile::Status>(tag >> kStatusShift);
    std::int32_t status = 0;
    // Copied rather than read through a pointer, because the value follows a single tag byte and
    // may be unaligned.
    std::memcpy(&status, read.data() + 1, sizeof status);
    return static_cast<BackupJobFile::Status>(status);
}

BackupJobFile JobFileList::row(std::size_t index) const
{
    BackupJobFile file;
    file.jobID = jobID_;
    file.fileInfoGUID = fileInfoGUID(index);
    file.status = status(index);
    return file;
}

// Appends one entry in the layout that fileInfoGUID and status decode; a change here needs the
// same change there. A packed id with a usual status takes 17 bytes, and one with another status
// takes 21.
void JobFileList::add(std::string_view fileInfoGUID, BackupJobFile::Status status)
{
    const std::optional<PackedGuidText> packed = packGuidText(fileInfoGUID);
    const std::uint8_t form = !packed ? kIdText : packed->textCase == GuidTextCase::Upper ? kIdUpperCase : kIdLowerCase;
    // The status comes from a table column that can hold any integer. A value outside 0 to 3 is
    // stored in full, so it is returned unchanged instead of spilling into other tag bits.
    const bool apart = status < BackupJobFile::kPending || status > BackupJobFile::kFailed;
    const std::size_t idBytes = packed ? packed->bytes.size() : fileInfoGUID.size();
    const std::size_t size = 1 + (apart ? sizeof(std::int32_t) : 0) + idBytes;
    // The offsets in ends_ are 32-bit, so the packed text may not grow past UINT32_MAX, which is
    // room for 252,645,135 entries of 17 bytes. The test comes before any append, so the list is
    // unchanged when it throws.
    if (entries_.size() + size > UINT32_MAX)
        throw Poco::Data::DataException("a job's file list is too large");
    const int statusBits = apart ? kStatusApart : static_cast<int>(status);
    entries_ += static_cast<char>(form | statusBits << kStatusShift);
    if (apart) {
        const auto value = static_cast<std::int32_t>(status);
        entries_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    if (packed)
        entries_.append(reinterpret_cast<const char*>(packed->bytes.data()), packed->bytes.size());
    else
        entries_.append(fileInfoGUID);
    // Recorded last, since the length of entries_ is now the end of this entry and the start of
    // the next.
    ends_.push_back(static_cast<std::uint32_t>(entries_.size()));
}

void JobFileList::shrinkToFit()
{
    entries_.shrink_to_fit();
    ends_.shrink_to_fit();
}

bool BackupJobStore::getJobFiles(const BackupJob& job, std::list<BackupJobFile>& files)
{
    // Reads into a compact list first, so the caller's list gains rows only after the whole read
    // has succeeded.
    JobFileList list;
    if (!getJobFiles(job, list))
        return false;
    for (std::size_t i = 0; i < list.size(); ++i)
        files.push_back(list.row(i));
    return true;
}

bool BackupJobStore::getJobFiles(const BackupJob& job, JobFileList& files)
{
    return runCatching(*this, [&] {
        CompiledStatement select(session(), "SELECT jobID, fileInfoGUID, status FROM BackupJobFiles WHERE jobID = ?");
        select.bindAll(dbText(job.jobID));
        JobFileList read;
        read.setJobID(job.jobID);
        // One row object serves the whole loop; add copies what it needs from it.
        BackupJobFile row;
        while (select.step()) {
            select.read(row);
            read.add(row.fileInfoGUID, row.status);
        }
        read.shrinkToFit();
        // The caller's list is replaced only after the last row was read, so an exception from the
        // loop above leaves it untouched.
        files = std::move(read);
    });
}

// OR FAIL: no statement journal (see StoredFileVersionStore's statements).
const std::string BackupJobStore::kSetJobFileStatusStatement =
    "UPDATE OR FAIL BackupJobFiles SET status = ? WHERE jobID = ? AND fileInfoGUID = ?";

bool BackupJobStore::setJobFileStatus(const BackupJobFile& file)
{
    return runInTransaction(*this, session(), [&] {
        executeStatement(session(), kSetJobFileStatusStatement, static_cast<int>(file.status), dbText(file.jobID),
                         dbText(file.fileInfoGUID));
    });
}

bool BackupJobStore::getJobSize(const BackupJob& job, Poco::Int64& kilobytes)
{
    return runCatching(*this, [&] {
        // SUM over no rows is NULL, not 0, so an empty work list needs a nullable result.
        Poco::Nullable<Poco::Int64> bytes;
        session() << "SELECT SUM(latestFileSize) FROM FileInfo JOIN BackupJobFiles ON FileInfo.fileInfoGUID = "
                     "BackupJobFiles.fileInfoGUID WHERE BackupJobFiles.jobID = ?",
            bind(dbText(job.jobID)), into(bytes), now;
        // Divides the total, not each file: two files of 600 bytes give 1200 / 1024 = 1, where
        // rounding each down would give 0.
        kilobytes = (bytes.isNull() ? 0 : bytes.value()) / 1024;
    });
}

// The table has no unique key, so the count and the insert share a transaction to keep one row per
// run. A repeated call finds the row and leaves its counters alone. endTime stays NULL until
// setActivityEndTime is called.
bool BackupJobStore::startActivity(const std::string& planGUID, const BackupJob& job, const Poco::DateTime& startTime)
{
    return runInTransaction(*this, session(), [&] {
        Poco::Int64 count = 0;
        session() << "SELECT COUNT(1) FROM BackupJobActivity WHERE backupJobID = ? AND startTime = ?",
            bind(dbText(job.jobID)), bind(dbDate(startTime)), into(count), now;
        if (count == 0)
            session() << "INSERT INTO BackupJobActivity (backupPlanGUID, backupJobID, startTime, kbBackedUp, "
                         "filesBackedUp) VALUES (?, ?, ?, 0, 0)",
                bind(dbText(planGUID)), bind(dbText(job.jobID)), bind(dbDate(startTime)), now;
    });
}

// The addition happens inside the statement, so the old counters need not be read first.
const std::string BackupJobStore::kAddActivityProgressStatement =
    "UPDATE OR FAIL BackupJobActivity SET kbBackedUp=kbBackedUp+?, filesBackedUp=filesBackedUp+? WHERE "
    "backupJobID=? AND startTime=?";

Poco::Int64 BackupJobStore::countedKilobytes(Poco::Int64 kilobytes, Poco::Int64 files)
{
    // Raises a zero once per call, not once per file: 0 kilobytes with 3 files gives 1, 0 with 0
    // files stays 0, and 5 with 1 file stays 5.
    return files > 0 && kilobytes == 0 ? 1 : kilobytes;
}

bool BackupJobStore::addActivityProgress(const BackupJob& job, const Poco::DateTime& startTime, Poco::Int64 kilobytes,
                                         Poco::Int64 files)
{
    kilobytes = countedKilobytes(kilobytes, files);
    return runCatching(*this, [&] {
        executeStatement(session(), kAddActivityProgressStatement, kilobytes, files, dbText(job.jobID),
                         dbDate(startTime));
    });
}

// Stores the current time, so a second call moves the end forward. An UPDATE that matches no run
// is no SQL error and also returns true.
bool BackupJobStore::setActivityEndTime(const BackupJob& job, const Poco::DateTime& startTime)
{
    return runCatching(*this, [&] {
        session() << "UPDATE BackupJobActivity SET endTime=? WHERE backupJobID=? AND startTime=?",
            bind(dbDate(Poco::DateTime())), bind(dbText(job.jobID)), bind(dbDate(startTime)), now;
    });
}

bool BackupJobStore::getDailyActivity(const Poco::DateTime& from, const Poco::DateTime& to,
                                      std::list<BackupActivityDay>& days)
{
    return runCatching(*this, [&] {
        std::vector<std::string> dates;
        std::vector<std::string> jobIDs;
        std::vector<Poco::Int64> kilobytes;
        std::vector<Poco::Int64> files;
        // Runs of one job on the same local day are summed into one row. The order by startTime
        // keeps rows of the same day next to each other, which the loop below depends on.
        session() << "SELECT STRFTIME('%Y-%m-%d', startTime,'unixepoch','localtime') date, backupJobID, "
                     "SUM(kbBackedUp), SUM(filesBackedUp) FROM BackupJobActivity WHERE startTime BETWEEN ? AND ? "
                     "GROUP BY date, backupJobID ORDER BY startTime",
            bind(dbDate(from)), bind(dbDate(to)), into(dates), into(jobIDs), into(kilobytes), into(files), now;

        // Reached only when the query succeeded, so a failed read leaves the caller's list as it
        // was.
        days.clear();
        BackupActivityDay day;
        for (std::size_t row = 0; row < dates.size(); ++row) {
            // A job that stored no file that day is skipped, and a day with only such jobs does
            // not appear at all.
            if (files[row] == 0)
                continue;
            // A new date closes the day collected so far; the date is empty only before the first
            // kept row. Rows dated 05-01, 05-01, 05-02 push the first day, with two jobs, on
            // reaching the third row.
            if (dates[row] != day.date && !day.date.empty()) {
                days.push_back(day);
                day.jobs.clear();
            }
            day.date = dates[row];
            day.jobs.emplace_back(kilobytes[row], files[row]);
        }
        // The last day has no following date to close it. With no kept rows there is nothing to
        // push.
        if (!day.jobs.empty())
            days.push_back(day);
    });
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::BackupJob;
using zarv::data::BackupJobFile;

// Writes five values, matching size(), in the column order of the INSERT and UPDATE statements
// above. Reordering one side alone would put values into the wrong columns.
void TypeHandler<BackupJob>::bind(std::size_t pos, const BackupJob& job, AbstractBinder::Ptr binder,
                                  AbstractBinder::Direction dir)
{
    zarv::data::ColumnWriter(pos, binder, dir) << job.jobID << job.backupPlanGUID << static_cast<int>(job.status)
                                               << job.startTime << job.endTime;
}

void TypeHandler<BackupJob>::prepare(std::size_t pos, const BackupJob& job, AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator) << job.jobID << job.backupPlanGUID << static_cast<int>(job.status)
                                                << job.startTime << job.endTime;
}

void TypeHandler<BackupJob>::extract(std::size_t pos, BackupJob& job, const BackupJob&,
                                     AbstractExtractor::Ptr extractor)
{
    const BackupJob fresh; // a NULL end time reads as the time of the read
    // Read as an int and cast afterwards, since the column reader fills plain values, not the
    // enum.
    int status = fresh.status;
    zarv::data::ColumnReader(pos, extractor)
        .read(job.jobID, fresh.jobID)
        .read(job.backupPlanGUID, fresh.backupPlanGUID)
        .read(status, static_cast<int>(fresh.status))
        .read(job.startTime, fresh.startTime)
        .read(job.endTime, fresh.endTime);
    job.status = static_cast<BackupJob::Status>(status);
    // Marks the object as filled from a row, which is how a caller of getJob can tell a found job
    // from a missing one.
    job.valid = true;
}

void TypeHandler<BackupJobFile>::bind(std::size_t pos, const BackupJobFile& file, AbstractBinder::Ptr binder,
                                      AbstractBinder::Direction dir)
{
    zarv::data::ColumnWriter(pos, binder, dir) << file.jobID << file.fileInfoGUID << static_cast<int>(file.status);
}

void TypeHandler<BackupJobFile>::prepare(std::size_t pos, const BackupJobFile& file,
                                         AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator) << file.jobID << file.fileInfoGUID << static_cast<int>(file.status);
}

// Each column has a default for NULL, so a row object that is reused does not keep the previous
// row's value. This type has no valid flag to set.
void TypeHandler<BackupJobFile>::extract(std::size_t pos, BackupJobFile& file, const BackupJobFile&,
                                         AbstractExtractor::Ptr extractor)
{
    const BackupJobFile fresh;
    int status = fresh.status;
    zarv::data::ColumnReader(pos, extractor)
        .read(file.jobID, fresh.jobID)
        .read(file.fileInfoGUID, fresh.fileInfoGUID)
        .read(status, static_cast<int>(fresh.status));
    file.status = static_cast<BackupJobFile::Status>(status);
}

} // namespace Poco::Data
