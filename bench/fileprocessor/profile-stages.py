#!/usr/bin/env python3
"""Splits the agent's CPU samples of BackupRestoreBench into backup and restore
stages. Record and read a profile with:

  perf record -F 250 --call-graph dwarf,16384 -o stages.data \
      build/bench/fileprocessor/bench_fileprocessor_BackupRestoreBench --benchmark_filter='MixedTree/100/'
  perf script -i stages.data -F comm,tid,ip,sym | bench/fileprocessor/profile-stages.py 250

(the argument is the sampling frequency, to turn samples into CPU seconds).
A sample counts for the first stage, in the order listed, that any frame of
its stack matches; backup samples are those below FileProcessor::processFile
(the rest of the backup job is its set-up), restore samples those below the
recovery job.
"""
import collections
import re
import sys

BACKUP = [
    ("catalog (SQLCipher)", r"^sqlite3|sqlcipher|^Poco::Data::|^zarv::data::|^runInTransaction|PocoTransactionHelper"),
    ("upload", r"sendPutChunk|defaultChunkSink"),
    ("file open, lock, stat", r"ReadLockedFile|examineFile|FileLock|getFileModifiedTime|getLinkModifiedTime|"
                              r"getReparsePoint|FileChunker::create"),
    ("file reads, staging file", r"ExclusiveTemporaryFile|readSlice|__libc_pwrite|__libc_pread|__libc_read|__libc_write|"
                                 r"_IO_|stdio_filebuf"),
    ("deflate", r"^deflate|DeflatingStream|adler32|isal_|ChunkDeflater"),
    ("AES", r"EVP_Encrypt|EVP_Cipher|CryptoOutputStream|CryptoTransform|createChunkCipher|CipherKey|CipherFactory"),
    ("SHA-1", r"SHA1|DigestEngine|DigestOutputStream|digestPlainChunk"),
]
RESTORE = [
    ("catalog (SQLCipher)", r"^sqlite3|sqlcipher|^Poco::Data::|^zarv::data::|^runInTransaction|"
                            r"RestoreCatalogReader|chooseVersions"),
    ("inflate", r"^inflate|adler32|isal_|ChunkInflater"),
    ("AES", r"EVP_Decrypt|EVP_Cipher|CryptoTransform|createChunkCipher|CipherKey|CipherFactory"),
    ("SHA-1", r"SHA1|DigestEngine"),
    ("write", r"__libc_write|basic_filebuf|_IO_|ExclusiveTemporaryFile|rename|chmod|setFileModifiedTime"),
    ("download", r"sendGetChunk|BaseCommand|HTTPClientSession|recv"),
]
BACKUP = [(name, re.compile(rx)) for name, rx in BACKUP]
RESTORE = [(name, re.compile(rx)) for name, rx in RESTORE]


def classify(frames, table):
    for name, rx in table:
        if any(rx.search(frame) for frame in frames):
            return name
    return "other"


def samples(lines):
    frames = []
    for line in lines:
        if not line.strip():
            if frames:
                yield frames
            frames = []
        elif line[0] in " \t":
            parts = line.strip().split(None, 1)
            if len(parts) == 2:
                frames.append(parts[1].rsplit(" (", 1)[0])
    if frames:
        yield frames


def main():
    hz = float(sys.argv[1]) if len(sys.argv) > 1 else 0
    stages = {"backup": collections.Counter(), "restore": collections.Counter()}
    for frames in samples(sys.stdin):
        joined = "\n".join(frames)
        if "FileProcessor::processFile" in joined:
            stages["backup"][classify(frames, BACKUP)] += 1
        elif "FileProcessor" in joined:
            stages["backup"]["job set-up (scan, job rows)"] += 1
        elif "RecoveryManager" in joined or "RecoveryJob" in joined:
            stages["restore"][classify(frames, RESTORE)] += 1
    for kind, counts in stages.items():
        total = sum(counts.values())
        if not total:
            continue
        print(f"{kind}: {total} samples" + (f", {total / hz:.1f} CPU s" if hz else ""))
        for stage, count in counts.most_common():
            print(f"  {stage:30s} {100 * count / total:5.1f}%" + (f"  {count / hz:6.2f} s" if hz else ""))


if __name__ == "__main__":
    main()
