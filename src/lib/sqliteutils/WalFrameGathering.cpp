#include "sqliteutils/WalFrameGathering.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::data {
namespace {

constexpr int kFrameHeaderBytes = 24;
// The unix layer writes at most 0x1ffff bytes a call (it masks the count).
constexpr std::size_t kMaxGatheredBytes = 0x1ffff;

sqlite3_vfs* beneath = nullptr;

struct GatheringFile;

// What every open handle of one -wal file in this process shares. Frames are
// written under SQLite's write lock, so at most one handle holds bytes at a
// time, and none once the lock is released: a commit's bytes are written by
// then, and what a rolled-back transaction wrote is dead. A handle's bytes
// are only ever touched by calls of its own connection, which SQLite makes
// one at a time: readers of other handles never wait for a writer's I/O.
struct SharedWal {
    int handles = 0; // under walsMutex
    std::atomic<GatheringFile*> holding{nullptr};
    // The end of the last commit written: a write below it rewrites committed
    // frames (their checksums, after the commit frame) and goes straight on.
    std::atomic<sqlite3_int64> committedEnd{0};
};

// Guards the map of open -wal files and their handle counts.
std::mutex walsMutex;
std::map<std::string, SharedWal>& openWals() {
    static std::map<std::string, SharedWal> wals;
    return wals;
}

struct Gathered {
    std::string name;
    SharedWal* wal = nullptr;
    std::vector<unsigned char> bytes;
    sqlite3_int64 start = 0;
    // The last write was a commit frame's header: its page ends the commit.
    bool commitPageNext = false;
    sqlite3_int64 end() const { return start + static_cast<sqlite3_int64>(bytes.size()); }
};

// Laid out by SQLite in szOsFile bytes: this head, then the file beneath.
struct GatheringFile {
    sqlite3_file head;
    Gathered* gathered;   // of a -wal file
    std::string* walName; // of a database file
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

GatheringFile* of(sqlite3_file* file) {
    return reinterpret_cast<GatheringFile*>(file);
}

sqlite3_file* real(sqlite3_file* file) {
    return of(file)->real();
}

void drop(GatheringFile* holder) {
    Gathered& gathered = *holder->gathered;
    gathered.bytes.clear();
    gathered.commitPageNext = false;
    GatheringFile* expected = holder;
    gathered.wal->holding.compare_exchange_strong(expected, nullptr);
}

// Writes the bytes the handle holds; they are gone whatever the outcome.
int flush(sqlite3_file* file) {
    const Gathered& gathered = *of(file)->gathered;
    const int rc = gathered.bytes.empty()
                       ? SQLITE_OK
                       : real(file)->pMethods->xWrite(real(file), gathered.bytes.data(),
                                                      static_cast<int>(gathered.bytes.size()), gathered.start);
    drop(of(file));
    return rc;
}

bool isCommitFrameHeader(const void* data, int bytes) {
    if (bytes != kFrameHeaderBytes)
        return false;
    unsigned char commitSize[4];
    std::memcpy(commitSize, static_cast<const unsigned char*>(data) + 4, sizeof commitSize);
    return (commitSize[0] | commitSize[1] | commitSize[2] | commitSize[3]) != 0;
}

int gatherWrite(sqlite3_file* file, const void* data, int bytes, sqlite3_int64 offset) {
    Gathered& gathered = *of(file)->gathered;
    SharedWal& wal = *gathered.wal;
    if (offset == 0)
        wal.committedEnd = 0; // a new log begins with its header
    const bool endsCommit = gathered.commitPageNext;
    const bool follows = !gathered.bytes.empty() && offset == gathered.end() &&
                         gathered.bytes.size() + static_cast<std::size_t>(bytes) <= kMaxGatheredBytes;
    if (!follows) {
        // A failure is this write's: SQLite takes the transaction as failed.
        if (const int rc = flush(file); rc != SQLITE_OK)
            return rc;
        if (offset + bytes <= wal.committedEnd)
            return real(file)->pMethods->xWrite(real(file), data, bytes, offset);
        gathered.start = offset;
    }
    const auto* first = static_cast<const unsigned char*>(data);
    gathered.bytes.insert(gathered.bytes.end(), first, first + bytes);
    gathered.commitPageNext = isCommitFrameHeader(data, bytes);
    wal.holding = of(file);
    if (!endsCommit)
        return SQLITE_OK;
    const sqlite3_int64 end = gathered.end();
    const int rc = flush(file);
    if (rc == SQLITE_OK)
        wal.committedEnd = end;
    return rc;
}

// Bytes this handle holds are read from memory; a read that only partly
// covers them finds them written first.
int gatherRead(sqlite3_file* file, void* data, int bytes, sqlite3_int64 offset) {
    Gathered& gathered = *of(file)->gathered;
    if (!gathered.bytes.empty() && offset < gathered.end() && offset + bytes > gathered.start) {
        if (offset >= gathered.start && offset + bytes <= gathered.end()) {
            std::memcpy(data, gathered.bytes.data() + (offset - gathered.start), static_cast<std::size_t>(bytes));
            return SQLITE_OK;
        }
        if (const int rc = flush(file); rc != SQLITE_OK)
            return rc;
    }
    return real(file)->pMethods->xRead(real(file), data, bytes, offset);
}

// Bytes held at or past the new end would only come back as junk after it.
int gatherTruncate(sqlite3_file* file, sqlite3_int64 size) {
    if (of(file)->gathered->start >= size)
        drop(of(file));
    else if (const int rc = flush(file); rc != SQLITE_OK)
        return rc;
    return real(file)->pMethods->xTruncate(real(file), size);
}

int gatherClose(sqlite3_file* file) {
    Gathered* gathered = of(file)->gathered;
    const int flushed = flush(file);
    const int closed = real(file)->pMethods->xClose(real(file));
    {
        const std::lock_guard lock(walsMutex);
        if (--gathered->wal->handles == 0)
            openWals().erase(gathered->name);
    }
    delete gathered;
    of(file)->gathered = nullptr;
    return flushed != SQLITE_OK ? flushed : closed;
}

// A call on the file beneath, made after the bytes this handle holds are written.
template <auto Method>
struct FlushedThen;

template <typename... Args, int (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct FlushedThen<Method> {
    static int call(sqlite3_file* file, Args... args) {
        if (const int rc = flush(file); rc != SQLITE_OK)
            return rc;
        return (real(file)->pMethods->*Method)(real(file), args...);
    }
};

// A call straight to the file beneath.
template <auto Method>
struct Passed;

template <typename Result, typename... Args, Result (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct Passed<Method> {
    static Result call(sqlite3_file* file, Args... args) {
        return (real(file)->pMethods->*Method)(real(file), args...);
    }
};

// Every call straight to the file beneath; the layers replace some.
constexpr sqlite3_io_methods passedMethods() {
    return {
        3,
        Passed<&sqlite3_io_methods::xClose>::call,
        Passed<&sqlite3_io_methods::xRead>::call,
        Passed<&sqlite3_io_methods::xWrite>::call,
        Passed<&sqlite3_io_methods::xTruncate>::call,
        Passed<&sqlite3_io_methods::xSync>::call,
        Passed<&sqlite3_io_methods::xFileSize>::call,
        Passed<&sqlite3_io_methods::xLock>::call,
        Passed<&sqlite3_io_methods::xUnlock>::call,
        Passed<&sqlite3_io_methods::xCheckReservedLock>::call,
        Passed<&sqlite3_io_methods::xFileControl>::call,
        Passed<&sqlite3_io_methods::xSectorSize>::call,
        Passed<&sqlite3_io_methods::xDeviceCharacteristics>::call,
        Passed<&sqlite3_io_methods::xShmMap>::call,
        Passed<&sqlite3_io_methods::xShmLock>::call,
        Passed<&sqlite3_io_methods::xShmBarrier>::call,
        Passed<&sqlite3_io_methods::xShmUnmap>::call,
        Passed<&sqlite3_io_methods::xFetch>::call,
        Passed<&sqlite3_io_methods::xUnfetch>::call,
    };
}

// The shared index is the database file's: a -wal file only follows the file beneath.
const sqlite3_io_methods kGatheringMethods = [] {
    sqlite3_io_methods methods = passedMethods();
    methods.xClose = gatherClose;
    methods.xRead = gatherRead;
    methods.xWrite = gatherWrite;
    methods.xTruncate = gatherTruncate;
    methods.xSync = FlushedThen<&sqlite3_io_methods::xSync>::call;
    methods.xFileSize = FlushedThen<&sqlite3_io_methods::xFileSize>::call;
    methods.xFetch = FlushedThen<&sqlite3_io_methods::xFetch>::call;
    return methods;
}();

constexpr int kWalWriteLock = 0; // SQLite's first lock of the shared index

// Releasing the write lock ends the write transaction: what its -wal file
// still holds was written by a transaction that rolled back.
int databaseShmLock(sqlite3_file* file, int offset, int count, int flags) {
    if (offset == kWalWriteLock && (flags & SQLITE_SHM_UNLOCK) && (flags & SQLITE_SHM_EXCLUSIVE)) {
        const std::lock_guard lock(walsMutex);
        // The holder is this connection's -wal handle: only the lock's holder writes frames.
        if (const auto found = openWals().find(*of(file)->walName); found != openWals().end())
            if (GatheringFile* holder = found->second.holding.load())
                drop(holder);
    }
    return real(file)->pMethods->xShmLock(real(file), offset, count, flags);
}

int databaseClose(sqlite3_file* file) {
    delete of(file)->walName;
    of(file)->walName = nullptr;
    return real(file)->pMethods->xClose(real(file));
}

const sqlite3_io_methods kDatabaseMethods = [] {
    sqlite3_io_methods methods = passedMethods();
    methods.xClose = databaseClose;
    methods.xShmLock = databaseShmLock;
    return methods;
}();

// Opens the file beneath behind a head of these methods; false (and the file
// opened plainly) when the file beneath lacks some of them.
int openLayered(const char* name, sqlite3_file* file, int flags, int* outFlags, const sqlite3_io_methods* methods,
                bool* layered) {
    GatheringFile* layer = of(file);
    layer->head.pMethods = nullptr;
    layer->gathered = nullptr;
    layer->walName = nullptr;
    *layered = false;
    const int rc = beneath->xOpen(beneath, name, layer->real(), flags, outFlags);
    if (rc != SQLITE_OK) {
        if (layer->real()->pMethods)
            layer->real()->pMethods->xClose(layer->real());
        return rc;
    }
    if (layer->real()->pMethods->iVersion < methods->iVersion) {
        layer->real()->pMethods->xClose(layer->real());
        return beneath->xOpen(beneath, name, file, flags, outFlags);
    }
    layer->head.pMethods = methods;
    *layered = true;
    return SQLITE_OK;
}

int openFile(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    if (!name || !(flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_DB)))
        return beneath->xOpen(beneath, name, file, flags, outFlags);
    bool layered = false;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        const int rc = openLayered(name, file, flags, outFlags, &kDatabaseMethods, &layered);
        if (layered)
            of(file)->walName = new std::string(std::string(name) + "-wal");
        return rc;
    }
    const int rc = openLayered(name, file, flags, outFlags, &kGatheringMethods, &layered);
    if (!layered)
        return rc;
    GatheringFile* gathering = of(file);
    auto* gathered = new Gathered;
    gathered->name = name;
    {
        const std::lock_guard lock(walsMutex);
        gathered->wal = &openWals()[gathered->name];
        ++gathered->wal->handles;
    }
    gathering->gathered = gathered;
    return SQLITE_OK;
}

int deleteFile(sqlite3_vfs*, const char* name, int syncDirectory) {
    return beneath->xDelete(beneath, name, syncDirectory);
}

int access(sqlite3_vfs*, const char* name, int flags, int* result) {
    return beneath->xAccess(beneath, name, flags, result);
}

int fullPathname(sqlite3_vfs*, const char* name, int bytes, char* out) {
    return beneath->xFullPathname(beneath, name, bytes, out);
}

void* dlOpen(sqlite3_vfs*, const char* name) {
    return beneath->xDlOpen(beneath, name);
}

void dlError(sqlite3_vfs*, int bytes, char* message) {
    beneath->xDlError(beneath, bytes, message);
}

void (*dlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
    return beneath->xDlSym(beneath, library, symbol);
}

void dlClose(sqlite3_vfs*, void* library) {
    beneath->xDlClose(beneath, library);
}

int randomness(sqlite3_vfs*, int bytes, char* out) {
    return beneath->xRandomness(beneath, bytes, out);
}

int sleep(sqlite3_vfs*, int microseconds) {
    return beneath->xSleep(beneath, microseconds);
}

int currentTime(sqlite3_vfs*, double* now) {
    return beneath->xCurrentTime(beneath, now);
}

int getLastError(sqlite3_vfs*, int bytes, char* message) {
    return beneath->xGetLastError(beneath, bytes, message);
}

int currentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
    return beneath->xCurrentTimeInt64(beneath, now);
}

// The write budget and other seams set the file layer's system calls here.
int setSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return beneath->xSetSystemCall(beneath, name, call);
}

sqlite3_syscall_ptr getSystemCall(sqlite3_vfs*, const char* name) {
    return beneath->xGetSystemCall(beneath, name);
}

const char* nextSystemCall(sqlite3_vfs*, const char* name) {
    return beneath->xNextSystemCall(beneath, name);
}

bool registerLayer() {
    sqlite3_vfs* current = sqlite3_vfs_find(nullptr);
    if (!current || current->iVersion < 3)
        return false;
    beneath = current;
    static sqlite3_vfs layer = {
        3,
        static_cast<int>(sizeof(GatheringFile)) + current->szOsFile,
        current->mxPathname,
        nullptr,
        "zarv-wal-gathering",
        nullptr,
        openFile,
        deleteFile,
        access,
        fullPathname,
        dlOpen,
        dlError,
        dlSym,
        dlClose,
        randomness,
        sleep,
        currentTime,
        getLastError,
        currentTimeInt64,
        setSystemCall,
        getSystemCall,
        nextSystemCall,
    };
    return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
}

} // namespace

bool installWalFrameGathering() {
    static const bool installed = registerLayer();
    return installed;
}

} // namespace zarv::data
