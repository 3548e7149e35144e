// Background syncing of written files. The host file system holds written
// bytes in memory until a sync, and a sync then waits for all of them: a
// run that writes hundreds of megabytes and commits at the end would wait
// there for most of a second. A file that has had many bytes written is
// therefore synced now and then by a helper thread while the program goes on,
// and the commit at the end finds little left to send. The commit still
// syncs the file itself; this only moves the work earlier.
//
// The syncer is one helper job (platform/helper_thread.h) that nobody joins:
// not started until the first job is handed over (from whichever thread
// writes), then taking jobs in order, until the exit policy asks it to stop;
// it ends after the job in hand, and every job handed over after that is
// done at once by the caller (a close) or passed over (a sync). One lock
// guards its queue. A forked child has no syncer: it syncs nothing early and
// closes at once.
#pragma once

#include <cstdint>

// Bytes written to a file between two background syncs of it. The commit
// at the end waits for what is left, up to a batch of each file written.
inline constexpr std::int64_t disk_sync_batch = std::int64_t{8} << 20;

// Asks for a background sync of the file open on host descriptor fd, which
// has just had bytes written. The helper thread syncs a descriptor of its own
// for the file, so an error it meets is still reported to the commit. Returns
// at once; the request is passed over when requests are already waiting, or
// when no thread or descriptor can be had.
void disk_sync_soon(int fd);

// Closes a descriptor on the helper thread. Closing the last descriptor of a
// file whose name is gone frees its blocks, which for a large file takes a
// while: a file replaced by another is held open across the rename and let go
// here, so the rename does not wait for that. With many jobs already waiting
// (or no thread) it is closed at once.
void disk_close_soon(int fd);

// Inspection: background syncs made so far.
std::uint64_t disk_syncs_done();
