#include "sqliteutils/WalFrameGathering.h"

#include <sqlite3.h>

#include <cstring>
#include <vector>

namespace zarv::data {
namespace {

constexpr int kFrameHeaderBytes = 24;
// The unix layer writes at most 0x1ffff bytes a call (it masks the count).
constexpr std::size_t kMaxGatheredBytes = 0x1ffff;

sqlite3_vfs* beneath = nullptr;

struct Gathered {
    std::vector<unsigned char> bytes;
    sqlite3_int64 start = 0;
    // The last write was a commit frame's header: its page ends the commit.
    bool commitPageNext = false;
    // Where the bytes of a failed write begin; later frames beyond it are
    // refused until SQLite writes there again (after its rollback).
    sqlite3_int64 lostFrom = -1;
    int lostError = SQLITE_OK;
};

// Laid out by SQLite in szOsFile bytes: this head, then the file beneath.
struct GatheringFile {
    sqlite3_file head;
    Gathered* gathered;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

GatheringFile* of(sqlite3_file* file) {
    return reinterpret_cast<GatheringFile*>(file);
}

sqlite3_file* real(sqlite3_file* file) {
    return of(file)->real();
}

int flush(sqlite3_file* file) {
    Gathered& gathered = *of(file)->gathered;
    gathered.commitPageNext = false;
    if (gathered.bytes.empty())
        return SQLITE_OK;
    const int rc = real(file)->pMethods->xWrite(real(file), gathered.bytes.data(),
                                                static_cast<int>(gathered.bytes.size()), gathered.start);
    if (rc != SQLITE_OK && gathered.lostFrom < 0) {
        gathered.lostFrom = gathered.start;
        gathered.lostError = rc;
    }
    gathered.bytes.clear();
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
    if (gathered.lostFrom >= 0) {
        if (offset > gathered.lostFrom)
            return gathered.lostError;
        gathered.lostFrom = -1;
    }
    const bool endsCommit = gathered.commitPageNext;
    const bool follows = !gathered.bytes.empty() &&
                         offset == gathered.start + static_cast<sqlite3_int64>(gathered.bytes.size()) &&
                         gathered.bytes.size() + static_cast<std::size_t>(bytes) <= kMaxGatheredBytes;
    if (!follows) {
        if (const int rc = flush(file); rc != SQLITE_OK)
            return rc;
        gathered.start = offset;
    }
    const auto* first = static_cast<const unsigned char*>(data);
    gathered.bytes.insert(gathered.bytes.end(), first, first + bytes);
    gathered.commitPageNext = isCommitFrameHeader(data, bytes);
    return endsCommit ? flush(file) : SQLITE_OK;
}

int gatherClose(sqlite3_file* file) {
    const int flushed = flush(file);
    const int closed = real(file)->pMethods->xClose(real(file));
    delete of(file)->gathered;
    of(file)->gathered = nullptr;
    return flushed != SQLITE_OK ? flushed : closed;
}

// A call on the file beneath, made after the gathered bytes are written.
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

// A call that neither reads nor changes the file's contents.
template <auto Method>
struct Passed;

template <typename... Args, int (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct Passed<Method> {
    static int call(sqlite3_file* file, Args... args) { return (real(file)->pMethods->*Method)(real(file), args...); }
};

int gatherSync(sqlite3_file* file, int flags) {
    if (const int rc = flush(file); rc != SQLITE_OK)
        return rc;
    if (of(file)->gathered->lostFrom >= 0)
        return of(file)->gathered->lostError;
    return real(file)->pMethods->xSync(real(file), flags);
}

void gatherShmBarrier(sqlite3_file* file) {
    flush(file);
    real(file)->pMethods->xShmBarrier(real(file));
}

const sqlite3_io_methods kGatheringMethods = {
    3,
    gatherClose,
    FlushedThen<&sqlite3_io_methods::xRead>::call,
    gatherWrite,
    FlushedThen<&sqlite3_io_methods::xTruncate>::call,
    gatherSync,
    FlushedThen<&sqlite3_io_methods::xFileSize>::call,
    FlushedThen<&sqlite3_io_methods::xLock>::call,
    FlushedThen<&sqlite3_io_methods::xUnlock>::call,
    FlushedThen<&sqlite3_io_methods::xCheckReservedLock>::call,
    FlushedThen<&sqlite3_io_methods::xFileControl>::call,
    Passed<&sqlite3_io_methods::xSectorSize>::call,
    Passed<&sqlite3_io_methods::xDeviceCharacteristics>::call,
    // The shared index is the database file's; a -wal file only follows the file beneath.
    FlushedThen<&sqlite3_io_methods::xShmMap>::call,
    FlushedThen<&sqlite3_io_methods::xShmLock>::call,
    gatherShmBarrier,
    FlushedThen<&sqlite3_io_methods::xShmUnmap>::call,
    FlushedThen<&sqlite3_io_methods::xFetch>::call,
    Passed<&sqlite3_io_methods::xUnfetch>::call,
};

int openFile(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    if (!(flags & SQLITE_OPEN_WAL))
        return beneath->xOpen(beneath, name, file, flags, outFlags);
    GatheringFile* gathering = of(file);
    gathering->head.pMethods = nullptr;
    const int rc = beneath->xOpen(beneath, name, gathering->real(), flags, outFlags);
    if (rc != SQLITE_OK) {
        if (gathering->real()->pMethods)
            gathering->real()->pMethods->xClose(gathering->real());
        return rc;
    }
    // The methods above assume the file beneath has every one of them.
    if (gathering->real()->pMethods->iVersion < kGatheringMethods.iVersion) {
        gathering->real()->pMethods->xClose(gathering->real());
        return beneath->xOpen(beneath, name, file, flags, outFlags);
    }
    gathering->gathered = new Gathered;
    gathering->head.pMethods = &kGatheringMethods;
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
