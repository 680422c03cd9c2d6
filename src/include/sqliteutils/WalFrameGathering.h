#pragma once

namespace zarv::data {

// Makes the default file layer one that writes a transaction's WAL frames in
// few system calls: contiguous writes to a "-wal" file are held and written
// together, at the latest by the write that ends a commit frame (whose result
// is theirs), before a write elsewhere in the file, a sync, a size or a
// close. Reads of held bytes come from memory. What a rolled-back transaction
// left held is dropped when its connection releases SQLite's write lock (the
// database file's handle tells), or when the file is cut below it. Every
// other file goes straight to the layer beneath. Idempotent; false when
// SQLite has no default file layer to wrap.
bool installWalFrameGathering();

} // namespace zarv::data
