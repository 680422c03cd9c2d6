#pragma once

namespace zarv::data {

// Makes the default file layer one that writes a transaction's WAL frames in
// one system call: contiguous writes to a "-wal" file are gathered and written
// before the write that ends a commit frame returns, and before any other call
// on that file (read, sync, truncate, size, lock, file control, close) or a
// write elsewhere in it. Every other file goes straight to the layer beneath.
// Idempotent; false when SQLite has no default file layer to wrap.
bool installWalFrameGathering();

} // namespace zarv::data
