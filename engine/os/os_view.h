// Private to the file layer: views, which serve the positional reads and writes of a file
// from a shared mapping of it, so that bytes already in memory cost no system call. A store
// into a shared mapping reaches the file as surely as a write when the process dies, and
// reads and writes of other handles see it at once, so the file's bytes after each call are
// the ones plain positional I/O leaves.
//
// A file gets a view only when no other writer can change its size under the mapping (a
// mapped access past the end would raise SIGBUS): it was opened without sharing for writes
// (sharing bits 1 or 2), or its handle holds a whole-file lock (from hold(true) to
// hold(false)); no other handle of this process has it open, it lies on a local file
// system, the build has 64-bit addresses, and plain positional I/O is not asked for. The
// layer tracks the file's size itself, since every change of it goes through the layer:
// bytes within it come from the mapping, a read past it ends there without a system call, and
// writes that grow the file still go out as positional writes. Blocks inside the file are
// allocated before they are written through the mapping, so a full disk fails a write
// instead of raising SIGBUS. Mappings start at 1 MiB and double up to 64 MiB steps, within one
// budget for the process; bytes past a view's mapping go by plain I/O.
#pragma once

#include <cstdint>

namespace tavrin::view {

// A handle the layer opened: notes its file, and drops the views of other handles on it.
// candidate: the open mode allows a view.
void note_open(int fd, bool candidate, bool writable);
// The handle is closed: its view and mapping go.
void note_close(int fd);
// A handle opened for sharing took (held) or gave up a lock that keeps every other writer out:
// it may have a view while it holds the lock.
void hold(int fd, bool held);

// Positional I/O through a view. Each returns false when the handle has no usable view for
// these bytes; the caller then makes the system call itself and reports the outcome with
// note_written. The fault seam has been consulted already.
bool read(int fd, uint64_t offset, void *buf, uint32_t count, uint32_t *got);
bool write(int fd, uint64_t offset, const void *buf, uint32_t count);
void note_written(int fd, uint64_t offset, uint32_t count);
// The file's size was set through the handle.
void note_size_set(int fd, uint64_t size);
// The size changed in a way the layer did not follow (a write at the file position): the
// view looks it up again before its next use.
void note_size_unknown(int fd);

}  // namespace tavrin::view
