// Private to the file layer: the rollback journal of the handles opened with kOpenJournal.
//
// A journaled file's writes are held in a cache of dirty pages (kPageSize bytes each, reads
// served from it first; the other bytes through a read-only mapping where the share mode
// denies others writing, else by pread) until a commit point or until the cache passes its
// bound. Then the pages are spilled: the committed bytes each of them overwrites (and those a
// cut below the committed length removes) are appended to the journal NAME-journal as
// before-images, the journal is made durable, and only then do the pages reach the file.
// Pages past the committed length that writes have moved past need no before-image: they are
// written out every sixteenth of the bound, once the journal is active.
//
// The journal is made at the file's first change and kept open, at its name, between commits
// (its header retired); the last handle of the file deletes it, unless another process uses it.
// A file that commits alone: before-images and header synced, the file written and synced,
// the header retired and synced (the commit point). Several files committed by one call: each
// journal names the process's commit record NAME-commit-TOKEN (made once, NAME the path of
// the first group's first file) and the group's sequence number; the journals are synced
// together, the files written and synced together, and the record counting the sequence in,
// synced, is the commit point. A journal naming a sequence its record counts in, or a record
// that is gone, went through.
//
// Locks on a journal (open-file-description locks): byte 0 is held for writing by the writer
// while the journal holds its entries (from its activation to its retirement); byte 1 for
// reading by every process that keeps the journal open, so that only one that can hold it
// for writing deletes the journal. Recovery (at every open, and at a first whole-file lock)
// tries byte 0 without waiting, checks that the name still leads to the locked journal and
// that its header is whole and active, and unless its group went through puts back the
// before-images of the entries up to the first one whose checksum fails, cuts the file to the
// committed length and makes it durable; then the journal is retired, and deleted when no one
// else uses it.
//
// With the redo setting (TAVRIN_JOURNAL_REDO=1) a small group commit of files with nothing
// written out yet goes by the process's redo log instead: the after-images synced there as one
// record, the pages written in place unsynced (journal.cc's redo section).
//
// Journal layout (little-endian): a 512-byte header, the redo state's pages (journal.cc's
// redo section: two copies of the state at 4096 and 8192, the marks at 12288), then from
// kEntriesAt entries of 8 + kPageSize bytes.
//   header  0  8  magic "TVJOURN4"
//           8  4  committed length of the file
//          12  4  page size
//          16  4  salt of the entry checksums
//          20  4  state: 1 active (entries to roll back), 2 retired
//          24  4  sequence number of the group commit (0: the file commits alone)
//          28  4  length of the commit record's name (0: none)
//          32 ..  the commit record's name
//         508  4  checksum of bytes 0 to 507
//   entry   0  4  page number
//           4  4  checksum of salt, page number and the page bytes
//           8 ..  the page's bytes at the last commit (zeros past the committed length)
//   An active journal's entries past its last whole one with its salt are another commit's.
//   Checksums (here and in the commit record) are journal.cc's 32-bit sum of 64-bit
//   multiply-rotate lanes; the salt or 0 seeds it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::journal {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kEntriesAt = 16384;  // past the header and the redo state's pages
constexpr uint32_t kEntrySize = 8 + kPageSize;
constexpr int kSlots = 4096;

// One byte per handle below kSlots: nonzero while the handle is journaled.
extern uint8_t g_journaled[kSlots];

inline bool active(int fd) { return fd >= 0 && fd < kSlots && g_journaled[fd] != 0; }

// Rolls back the journal of the file at name when its writer is gone. 0 also when there is
// none or its writer lives; a code when a journal to roll back could not be.
// busy: a journal stays whose active byte another holds (a live writer, or a killed one
// whose lock its network client has not let go yet).
int32_t recover(const char *name, bool *rolled_back = nullptr, bool *busy = nullptr);
// Makes fd, just opened on name, journaled; false when it cannot be (no descriptor of the
// file for reading and writing, or too many handles): it then stays plain.
// shared: others may open the file for writing, so each call's writes commit at its end.
// viewable: the handle's enforced share mode denies others writing, so the bytes no held page
// covers may be read through a read-only mapping of the file (os_view.h's rules and budget).
bool attach(int fd, const char *name, bool shared, bool viewable);

int32_t read(int fd, uint64_t offset, void *buf, uint32_t count, uint32_t *got);
int32_t write(int fd, uint64_t offset, const void *buf, uint32_t count);
int32_t set_size(int fd, uint64_t size);
uint64_t size(int fd);
// The file may have been changed by others: a handle without changes looks its length up,
// under this process's exclusive whole-file lock only when even_held (a remote file whose
// attributes were just fetched again).
void refresh(int fd, bool even_held);
// Spills the held pages to the file (journal first), so that the file's bytes are the
// handle's; for the operations that read or move the file position.
int32_t spill(int fd);
// The handle is closed by the caller: true when the layer keeps its descriptor open until the
// commit at the end of the call (the caller then must not close it).
bool close(int fd);
// An unlock of the handle while its commit is pending: true when the layer makes it after the
// commit (so that no other process sees the file before that).
bool defer_unlock(int fd, uint32_t offset, uint32_t length);

// The handle's file holds no journal and no changes of this process (whose own journal a
// recovery must not look for): another process's dead journal may be rolled back under it.
bool clean(int fd);
// For a clean handle at a first lock: its length looked up again; false when its journal
// (kept open by this process) shows that no writer that is gone left entries in it. path
// gets the file's path from the root when known.
bool may_need_recovery(int fd, char *path, size_t room);
// Whether the first lock's recovery just looked at the handle's journal (the next hold then
// lets the commit skip its own look).
void note_recovery_looked(int fd, bool looked);
// The path of the file behind any descriptor, from the root; false when it does not fit.
bool path_of_handle(int fd, char *out, size_t room);

void mark(int fd);
void hold(int fd, bool held);
// A hold taken by a first lock that then failed: given back without marking the file.
void drop_hold(int fd);
// Commits every marked file as one group; 0 or the first failure.
int32_t commit_marked();
extern bool g_any_marked;

// Kill seam: counts the journal's own steps with the writes.
void kill_tick();

}  // namespace tavrin::journal
