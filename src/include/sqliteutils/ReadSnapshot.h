#pragma once

struct sqlite3;

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// A group of reads on one connection that take the read lock once and see one
// snapshot: a deferred transaction that can't write (the connection is query
// only while it lasts, so a write fails at once instead of upgrading the
// snapshot, which WAL refuses once another connection has committed). With a
// transaction already open it does nothing and the reads join it. Keep it
// short and never hold it across a network call or a pause: a checkpoint can't
// pass an open snapshot.
class ReadSnapshot {
public:
    // Throws the connector's exception when the transaction can't begin.
    explicit ReadSnapshot(Poco::Data::Session& session);
    // Ends the transaction it began; never throws.
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    sqlite3* _db = nullptr;
    bool _began = false;
};

} // namespace zarv::data
