/* Tavrin: the whole calling interface of the engine.
 *
 * Every engine function is reached through engine_call() with the address of a parameter
 * pack whose field 0 is the function number and whose field 1 receives the result code.
 * One struct per pack shape follows; numeric fields are 32-bit, fields that hold an address
 * are pointer-sized, in field order with natural alignment. The data and index control
 * blocks are laid out here because STAT_DATA_XB, STAT_INDEX_XB and caller hooks see them.
 * Valid C and C++.
 *
 * How a call goes:
 *   - Fill the pack (zero it first, then set func and the fields the function reads), call
 *     engine_call(&pack). The return value is the result code, also left in pack.stat
 *     (0 success). For the pack-list functions 75, 76, 77, 80, 81 and 87 it is instead 0 or
 *     the 1-based position of the failing pack, and that pack's stat holds the code.
 *   - A function that fails writes none of its output fields unless its comment says so.
 *   - INIT_XB first (once per process), EXIT_XB last; every other function but MEMORY_XB
 *     answers 8302 outside them. The engine keeps no pointer to a pack, name or buffer after
 *     the call returns.
 *   - Handles are the operating system's file descriptors. A data or index file is named by
 *     the handle OPEN_DATA_XB or OPEN_INDEX_XB gave; a memo file is reached only through the
 *     handle of its data file.
 *   - Functions are serialized under one engine mutex. With system variable 31 at 0 (the
 *     default) a call that finds another thread inside the engine fails at once with 640;
 *     set it to a wait in milliseconds, or to XB_WAIT_FOREVER.
 *   - xb_result_name() and xb_result_text() (at the end) turn a result code into words.
 *   - tavrin_tools.h declares the checks and repairs of files that the tavrin tool runs, as
 *     plain functions beside engine_call.
 *   - Locks fail at once with EAGAIN when another holder has the range, unless
 *     xb_set_lock_wait() (near the end) sets a time to wait for it.
 *
 * What callers most often get wrong:
 *   - CREATE_DATA_XB normalises the field names in the caller's list in place (upper case,
 *     NUL-padded to 11 bytes): pass a writable buffer, not a string literal's storage.
 *   - Field names are looked up exactly (GET_DESCRIPTOR_XB, key expressions after their own
 *     upper-casing): give them upper case, NUL-padded.
 *   - A record buffer is record-length bytes and starts with the delete mark: byte 0 is
 *     XB_RECORD_ACTIVE (a space) for a live record; the first field starts at byte 1.
 *   - In an index that allows duplicates (XB_SORT_DUPLICATES) the last two key bytes are a
 *     duplicate enumerator, high byte first, that the caller of STORE_KEY_XB supplies; two
 *     equal keys with the same enumerator give 8502.
 *   - OPEN_DATA_XB can answer 8701 with the data file open (its handle in the pack) and only
 *     its memo file missing: close it as any open file.
 *   - Records added are in the file at once, but the record count in the file's header
 *     reaches the disk only at FLUSH_DATA_XB, CLOSE_DATA_XB or EXIT_XB; index headers
 *     likewise at FLUSH_INDEX_XB or CLOSE_INDEX_XB. A program that ends without closing its
 *     files (and without EXIT_XB or the exit routine) leaves headers behind its data.
 *   - The raw file functions 90 to 101 work on descriptors of files the caller opened with
 *     OPEN_FILE_XB; they refuse a handle of an open data or index file with 8308.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Function numbers ------------------------------------------------------------------
 * Each function's pack is described in the pack section below. */

enum {
  INIT_XB = 1,
  EXIT_XB = 2,
  MEMORY_XB = 4,
  BACKUP_FILE_XB = 6,
  STAT_HANDLE_XB = 7,
  GET_EXTENDED_ERROR_XB = 8,
  QUERY_SYSVARS = 10,
  SET_SYSVARS = 11,
  NO_OPERATION_XB = 12,
  CREATE_DATA_XB = 20,
  OPEN_DATA_XB = 21,
  CLOSE_DATA_XB = 22,
  STAT_DATA_XB = 23,
  READ_DATA_HEADER_XB = 24,
  FLUSH_DATA_XB = 25,
  COPY_DATA_HEADER_XB = 26,
  ZAP_DATA_XB = 27,
  CREATE_INDEX_XB = 30,
  OPEN_INDEX_XB = 31,
  CLOSE_INDEX_XB = 32,
  STAT_INDEX_XB = 33,
  READ_INDEX_HEADER_XB = 34,
  FLUSH_INDEX_XB = 35,
  COPY_INDEX_HEADER_XB = 36,
  ZAP_INDEX_XB = 37,
  GET_DESCRIPTOR_XB = 40,
  GET_RECORD_XB = 41,
  ADD_RECORD_XB = 42,
  UPDATE_RECORD_XB = 43,
  DELETE_RECORD_XB = 44,
  UNDELETE_RECORD_XB = 45,
  REMOVE_LAST_RECORD_XB = 46,
  PACK_RECORDS_XB = 47,
  GET_MEMO_SIZE_XB = 50,
  GET_MEMO_XB = 51,
  ADD_MEMO_XB = 52,
  UPDATE_MEMO_XB = 53,
  DELETE_MEMO_XB = 54,
  MEMO_FILE_XB = 59,
  FIRST_KEY_XB = 60,
  EQUAL_KEY_XB = 61,
  NEXT_KEY_XB = 62,
  PREV_KEY_XB = 63,
  LAST_KEY_XB = 64,
  STORE_KEY_XB = 65,
  DELETE_KEY_XB = 66,
  BUILD_KEY_XB = 67,
  CURRENT_KEY_XB = 68,
  GET_KEY_FOR_RECORD_XB = 69,
  GET_FIRST_XB = 70,
  GET_EQUAL_XB = 71,
  GET_NEXT_XB = 72,
  GET_PREV_XB = 73,
  GET_LAST_XB = 74,
  INSERT_XB = 75,
  UPDATE_XB = 76,
  REINDEX_XB = 77,
  LOCK_XB = 80,
  UNLOCK_XB = 81,
  LOCK_INDEX_XB = 82,
  UNLOCK_INDEX_XB = 83,
  LOCK_DATA_XB = 84,
  UNLOCK_DATA_XB = 85,
  CHECK_REMOTE_XB = 86,
  RELOCK_XB = 87,
  RELOCK_INDEX_XB = 88,
  RELOCK_DATA_XB = 89,
  DELETE_FILE_XB = 90,
  RENAME_FILE_XB = 91,
  CREATE_FILE_XB = 92,
  OPEN_FILE_XB = 93,
  SEEK_FILE_XB = 94,
  READ_FILE_XB = 95,
  WRITE_FILE_XB = 96,
  CLOSE_FILE_XB = 97,
  ACCESS_FILE_XB = 98,
  EXPAND_FILE_XB = 99,
  MAKE_DIR_XB = 100,
  COMMIT_FILE_XB = 101,
  NEXT_KEYS_XB = 102,           /* extension: many keys of a walk in one call (KeysPack) */
  GET_RECORDS_XB = 103          /* extension: many records in one read (RecordsPack) */
};

/* ---- Result codes ----------------------------------------------------------------------
 * 0 success; below 8192 an operating-system error code (errno) passed on unchanged, plus the
 * few the engine makes itself; 8192 + bits for a close that went only part of the way;
 * the engine's own codes from 8300: general from 8300, locking 8402, index files and keys
 * from 8501, composite operations from 8551, data files from 8601, memo files from 8701.
 * Codes the engine takes from errno: 9 EBADF (a handle that is no open file), 14 EFAULT (a
 * null name or field list), 22 EINVAL (a negative byte count, offset or count), 24 EMFILE
 * (too many open files), 27 EFBIG (EXPAND_FILE_XB past 2 GiB), 2 ENOENT, 13 EACCES. */

enum {
  XB_OK = 0,
  XB_BAD_DRIVE = 15,            /* CHECK_REMOTE_XB: drive unknown or without root directory */
  XB_SHORT_READ = 38,           /* a read returned fewer bytes than needed */
  XB_DISK_FULL = 39,            /* a write wrote no bytes */
  XB_FILE_EXISTS = 80,          /* the file to be created already exists */
  XB_MUTEX_ABANDONED = 105,     /* the engine mutex's owner ended while holding it */
  XB_MUTEX_TIMEOUT = 640,       /* the wait of system variable 31 ran out */

  XB_CLOSE_PARTIAL = 8192,      /* plus the bits below */
  XB_CLOSE_FLUSH_FAILED = 1,    /* bit: the final header write failed */
  XB_CLOSE_RELEASE_FAILED = 2,  /* bit: the release of the control block failed */
  XB_CLOSE_MEMO_FAILED = 4,     /* bit: the close of the memo file failed */

  XB_BAD_FUNCTION = 8300,       /* invalid function number or MEMO_FILE_XB sub-function */
  XB_NOT_STARTED = 8302,        /* the engine is not started */
  XB_ALREADY_STARTED = 8303,    /* INIT_XB while started */
  XB_NO_FREE_HANDLE = 8304,     /* 1024 data and index files are open */
  XB_BAD_OS_HANDLE = 8305,      /* handle below 3 given to close, or returned by an open */
  XB_NOT_OPEN = 8306,           /* not an open data or index file, or no data file bound */
  XB_HEADER_CHANGED = 8307,     /* the header has unwritten changes; it cannot be read again */
  XB_WRONG_KIND = 8308,         /* a data file where an index is needed, or the reverse;
                                   raw file functions: the handle is an open engine file */
  XB_LIST_TOO_LONG = 8309,      /* a pack list longer than 256 packs */
  XB_NO_RECORD_BUFFER = 8310,   /* record buffer address 0 */
  XB_NO_KEY_BUFFER = 8311,      /* key buffer address 0 */
  XB_NO_MEMO_DATA = 8312,       /* memo data address 0 */
  XB_BAD_SYSVAR = 8314,         /* system variable item above 41 */
  XB_SYSVAR_READ_ONLY = 8315,   /* system variable items 22 to 29 */
  XB_FILE_TOO_LARGE = 8316,     /* a position would pass system variable 40 or 41 */
  XB_SHARING_VIOLATION = 8317,  /* an open that the open modes of the file's other opens
                                   forbid, or that forbids what one of them does */

  XB_NOT_LOCKED = 8402,         /* relock of a file that holds no whole-file lock */
  XB_BACKUP_SHARED_DIRTY = 8403,/* BACKUP_FILE_XB: unwritten changes under a shared lock */

  XB_KEY_NOT_FOUND = 8501,      /* no equal key; the position is where it would stand */
  XB_KEY_EXISTS = 8502,         /* STORE_KEY_XB: an equal key (enumerator included) is there */
  XB_END_OF_INDEX = 8503,       /* NEXT_KEY_XB: no key after the position (end of a walk) */
  XB_START_OF_INDEX = 8504,     /* PREV_KEY_XB: no key before the position, or no position */
  XB_INDEX_EMPTY = 8505,        /* the index holds no keys */
  XB_LAST_KEY_OVERFLOW = 8506,  /* more than 512 keys at or above the highest possible key */
  XB_TREE_TOO_DEEP = 8507,      /* the position path would need a 16th frame */
  XB_NULL_CHILD_READ = 8508,    /* a child link of 0 was followed (damaged index) */
  XB_NULL_NODE_WRITE = 8509,    /* node 0 was to be written (damaged index) */
  XB_KEYS_BUFFER_SMALL = 8510,  /* NEXT_KEYS_XB: the buffer holds not even one entry */
  XB_OLD_INDEX_FORMAT = 8521,   /* OPEN_INDEX_XB: an index file of an earlier format */
  XB_NOT_INDEX_FILE = 8522,     /* OPEN_INDEX_XB: not an index file (signature, figures) */
  XB_BAD_KEY_LENGTH = 8523,     /* key length 0 or above 64 (enumerator included) */
  XB_NO_KEY_PARSER = 8531,      /* system variable 21 (key-expression parser) is 0 */
  XB_NO_KEY_BUILDER = 8532,     /* system variable 20 (key builder) is 0 */
  XB_BAD_SORT_FUNCTION = 8533,  /* sort code 7 to 9, above 19, or no compare routine */
  XB_BAD_NODE_SIZE = 8534,      /* node size not 512, 1024 or 2048 */
  XB_NAME_TOO_LONG = 8535,      /* a file name of 260 characters or more (REINDEX_XB: a work
                                   directory too long for the work file's name) */
  XB_EXPR_EMPTY = 8541,         /* the key expression holds no token */
  XB_EXPR_UNTERMINATED = 8542,  /* the key expression has no NUL within 160 bytes */
  XB_EXPR_NAME_TOO_LONG = 8543, /* a name in the key expression is longer than 10 characters */
  XB_EXPR_BAD_NAME = 8544,      /* a name that is no field or function, or a stray character */
  XB_EXPR_TOO_MANY = 8545,      /* over 16 components or names; 2nd part of a number key */
  XB_EXPR_BAD_SUBSTR = 8546,    /* malformed SUBSTR, or SUBSTR in a number key */
  XB_EXPR_SUBSTR_RANGE = 8547,  /* SUBSTR reaches past the end of its field */
  XB_EXPR_UNCLOSED = 8548,      /* a parenthesis in the key expression is not closed */
  XB_SORT_BUFFER_SMALL = 8551,  /* REINDEX_XB: work buffer too small for one block of keys,
                                   a record longer than half its key area, or a node fill
                                   (system variable 34) below 2 keys a node */
  XB_SORT_TOO_MANY_RUNS = 8552, /* REINDEX_XB: 65536 or more sorted runs would be needed */
  XB_MERGE_BUFFER_SMALL = 8553, /* REINDEX_XB: work buffer too small for the merge */
  XB_DUPLICATES_EXHAUSTED = 8554, /* more than 65536 equal keys (enumerator exhausted) */
  XB_INSERT_POSITIVE_RECNO = 8561, /* INSERT_XB: a pack's record number is positive */
  XB_INSERT_OTHER_DATA_FILE = 8563, /* INSERT_XB: a same-record pack names another data file */
  XB_INSERT_KEY_ROLLBACK = 8564, /* INSERT_XB: a stored key could not be removed in roll-back */
  XB_INSERT_DATA_ROLLBACK = 8565, /* INSERT_XB: a record count could not be restored */
  XB_UPDATE_NO_RECORD = 8571,   /* UPDATE_XB: no pack names a record */
  XB_UPDATE_NOT_READ = 8572,    /* UPDATE_XB: a record is not among those read at the start */
  XB_UPDATE_RECORD_ROLLBACK = 8573, /* UPDATE_XB: an old record could not be written back */
  XB_UPDATE_NEW_KEY_ROLLBACK = 8574, /* UPDATE_XB: a new key could not be removed in roll-back */
  XB_UPDATE_OLD_KEY_ROLLBACK = 8575, /* UPDATE_XB: an old key could not be stored again */

  XB_NO_DATA_FILE = 8601,       /* the index has no data file bound to it */
  XB_FIELD_NAME_TOO_LONG = 8602,/* a field name of more than 10 characters (no NUL in 11) */
  XB_RECORD_TOO_LONG = 8603,    /* record length above 65535, or fields past the record length */
  XB_FIELD_NOT_FOUND = 8604,    /* no field of that name (names are compared exactly) */
  XB_BAD_FIELD_COUNT = 8605,    /* field count 0 or above 255, or field number too large */
  XB_ZERO_LENGTH = 8606,        /* record length or header length 0 */
  XB_PACK_BUFFER_SMALL = 8607,  /* PACK_RECORDS_XB: system variable 32 is below one record */
  XB_BAD_RECORD_NUMBER = 8609,  /* record 0, past the count, or not the last where needed */
  XB_RECORD_MARKED = 8610,      /* key built, but the record carries the mark of item 36 */
  XB_ORPHANS_UNDECIDED = 8611,  /* repair: whole records past the count, and no choice given
                                   whether to keep or cut them (tavrin_tools.h) */
  XB_RECORDS_BUFFER_SMALL = 8612, /* GET_RECORDS_XB: the buffer holds not even one record */

  XB_MEMO_NOT_OPENED = 8701,    /* data file opened, memo file not (handle still returned) */
  XB_NO_MEMO_FILE = 8702,       /* the data file has no memo file */
  XB_MEMO_BLOCK_SMALL = 8703,   /* memo block size below 24 */
  XB_NOT_MEMO_START = 8704,     /* the block is not the first block of a memo */
  XB_MEMO_OFFSET_PAST_END = 8705, /* GET_MEMO_XB: offset at or past the end of the memo */
  XB_MEMO_BLOCK_ZERO = 8706,    /* memo block number 0 */
  XB_MEMO_CHAIN_IN_USE = 8707,  /* the free chain leads into a memo in use (damaged memo file) */
  XB_MEMO_CHAIN_ZERO = 8708,    /* a free chain link of 0 (damaged), or delete of block 0 */
  XB_MEMO_LENGTH_ZERO = 8709,   /* memo data length 0 */
  XB_MEMO_NOT_SHORTER = 8710,   /* UPDATE_MEMO_XB shortening: new length not below the current */
  XB_MEMO_LAYOUT_UNKNOWN = 8711, /* memo file of a layout this engine does not read */
  XB_MEMO_HAS_END_MARK = 8712   /* dBASE III memo data holding 0x1A 0x1A or ending with 0x1A */
};

/* ---- Constants of the interface -------------------------------------------------------- */

enum {
  XB_ENGINE_VERSION = 2032,     /* INIT_XB field 4 */
  XB_REGISTRY_SLOTS = 1024,     /* system variable 28 */
  XB_MAX_PATH = 260,            /* longest file name, terminator included */
  XB_SYSVAR_COUNT = 42,         /* items 0 to 41 */
  XB_MAX_PACK_LIST = 256,
  XB_MAX_KEY_LENGTH = 64,
  XB_SAME_RECORD = (int32_t)0x80000000, /* INSERT_XB: use the record of the pack before */
  XB_KEEP_NAMES = (int32_t)0x80000000,  /* OPEN_DATA_XB open-mode flag: keep field-name case */
  XB_WAIT_FOREVER = -1          /* system variable 31 value 0xFFFFFFFF */
};

/* Open modes (OPEN_DATA_XB, OPEN_INDEX_XB, OPEN_FILE_XB, ACCESS_FILE_XB): one access value,
 * ORed with one sharing value and any hints. A memo file is opened with its data file's mode.
 * Sharing is enforced between all opens of this engine, in one process or several (each open
 * is bound, also a second open in the same process): an open fails at once with
 * XB_SHARING_VIOLATION (8317) when another open of the file denies the access it asks for, or
 * when it denies an access another open has. Sharing 0 (the compatibility value) denies
 * nothing. Two conflicting opens made at the same instant may both be refused; try again.
 * Programs that are not this engine are not bound: one that cuts a file which an engine
 * process opened without sharing for writes (0x10, 0x20) can make that process fault
 * (SIGBUS), as such files are served from a mapping of the file. */
enum {
  XB_OPEN_READ = 0,             /* bits 0-1: read only */
  XB_OPEN_WRITE = 1,            /*           write only */
  XB_OPEN_READ_WRITE = 2,       /*           read and write */
  XB_SHARE_NONE = 0x10,         /* bits 4-6: no other opener may read or write */
  XB_SHARE_READ = 0x20,         /*           others may read */
  XB_SHARE_WRITE = 0x30,        /*           others may write */
  XB_SHARE_READ_WRITE = 0x40,   /*           others may read and write */
  XB_HINT_SEQUENTIAL = 256,     /* access will be mostly sequential */
  XB_HINT_RANDOM = 512,         /* access will be mostly random */
  XB_OPEN_SHARED = 66,          /* read-write, others may read and write (0x42) */
  XB_OPEN_EXCLUSIVE = 18,       /* read-write, no sharing (0x12) */
  XB_OPEN_JOURNAL = 0x80        /* bit 7: data, memo and index files opened for writing keep a
                                 * rollback journal (below); raw files (93) ignore it */
};

/* The rollback journal (off by default; XB_OPEN_JOURNAL per open, or TAVRIN_JOURNAL=1 in the
 * environment for every engine file of the process). A journaled file's changes are held in
 * memory (up to 256 MiB a file, then written out with the overwritten bytes saved first in
 * NAME-journal beside it; appended pages the writer has moved past go out every 4 MiB, or
 * less often in a file whose appended pages keep changing, as they need nothing saved) until a commit point, where they reach the disk together:
 * FLUSH_DATA_XB, FLUSH_INDEX_XB, CLOSE_DATA_XB, CLOSE_INDEX_XB, EXIT_XB (and the exit routine),
 * the last release of an exclusive whole-file lock (UNLOCK_*, also in lists), the ends of
 * PACK_RECORDS_XB, ZAP_DATA_XB, ZAP_INDEX_XB, REMOVE_LAST_RECORD_XB and REINDEX_XB, and
 * INSERT_XB and UPDATE_XB with system variable 37 set. A data file commits with its memo file,
 * and all files committed by one call commit together (all or none, through the commit record
 * NAME-commit-TOKEN that each writing process keeps, NAME its first group's first file). The
 * journal NAME-journal stays beside the file (its header retired) while a journaled handle of
 * the file is open, and goes with the last close. A file opened for sharing with writers
 * commits at the end of every call that changed it, unless this process holds its exclusive
 * whole-file lock. After a killed process every file is at its last commit: the next open of
 * it, or first whole-file lock, by any process of this engine (journal on or off) finds the
 * journal of the dead writer and puts the file back, byte for byte. Commits sync the journals,
 * the files and the commit record (the syncs of a group's files all in flight at once), so
 * that a commit that returned also outlasts a power loss;
 * TAVRIN_JOURNAL_SYNC=0 leaves the syncs out (a killed process still leaves every file at its
 * last commit; a power loss may not). A journal whose writer lives is never touched: its
 * writer holds a lock on it. Two processes writing one shared file at once are not undone
 * apart: the journal serves files written by one process at a time (a change that needs a
 * journal while another live process holds the file's fails with 8317). A commit that fails
 * returns its code from the call that made it (an error from the file system); an open fails
 * with the system's code when a dead writer's journal cannot be rolled back (the file cannot
 * be opened for writing).
 *
 * Redo commits (off by default; TAVRIN_JOURNAL_REDO=1 in the environment of the writing
 * process): a commit whose files are on local file systems, hold nothing written out yet and
 * together at most 4 MiB of changed pages appends their new pages to the process's redo log
 * NAME-redo-TOKEN (NAME its first such commit's first file) and syncs that log alone (one wait
 * for the device instead of three); the pages then go to the files in place without a sync,
 * so other processes read every commit in the files at once. Each file's NAME-journal keeps a
 * version number of its redo commits and the logs that hold them; the files are synced at
 * checkpoints (before anything else reaches the file, at its last close, and when a log passes
 * 8 MiB and starts over). After a power loss, or a writer killed between its log's sync and
 * the end of its in-place writes, the next open or first whole-file lock by any process of
 * this engine puts the committed pages back from the logs, in order. Other commits go by the
 * rollback journal as above. Until that recovery has run, a program that reads the files
 * without this engine after a power loss may miss the last commits: hence off by default. */

/* CREATE_DATA_XB file id byte. It says whether the data file has a memo file, created and
 * opened with it, and in which layout; every other bit is stored and not looked at.
 *   both bits of XB_FILE_ID_MEMO_BITS set (0x8B): the engine's own DBT layout, NAME.DBT, with
 *     a free chain that deleted memos go back to; blocks of system variable 38.
 *   0x83: dBASE III layout, NAME.DBT: blocks of 512, memos ended by 0x1A 0x1A.
 *   0xF5 (FoxPro), 0x30 to 0x32 (Visual FoxPro, when the field list has a memo field of type
 *     M, G or P, or header byte 28 has bit 0x02): FoxPro layout, NAME.FPT, blocks of system
 *     variable 38 (at most 65,535).
 *   any other id with bit 0x80: a memo layout the engine does not read: 8711 (CREATE_DATA_XB
 *     creates nothing then; OPEN_DATA_XB opens the data file alone).
 * The dBASE III and FoxPro layouts never use a block twice: see the memo functions. */
enum {
  XB_FILE_ID_PLAIN = 0x03,      /* a data file without memo file */
  XB_FILE_ID_MEMO = 0x8B,       /* a data file with memo file */
  XB_FILE_ID_MEMO_BITS = 0x88,
  XB_FILE_ID_DBASE3_MEMO = 0x83, /* a data file with a dBASE III memo file */
  XB_FILE_ID_FOXPRO_MEMO = 0xF5, /* a data file with a FoxPro memo file */
  XB_FILE_ID_VISUAL_FOXPRO = 0x30 /* FoxPro memo file when the table has memo fields */
};

/* Code page (extension, off by default). Header byte 29, the language driver, tells readers
 * which code page the text in the records is in; a file made without it has 0 there (none
 * recorded: readers guess). CREATE_DATA_XB stores one when its file_id field is the id byte
 * ORed with XB_FILE_ID_CODE_PAGE(driver): bits 8 to 15 the driver, bits 16 to 31 exactly 1.
 * With any other value of bits 16 to 31 (0, or a sign-extended id byte) bits 8 to 31 are
 * ignored as before and byte 29 stays 0. OPEN_DATA_XB keeps the byte, COPY_DATA_HEADER_XB
 * copies it, STAT_DATA_XB reports it (language_driver). Example:
 *   pack.file_id = XB_FILE_ID_PLAIN | XB_FILE_ID_CODE_PAGE(XB_LANGUAGE_1252); */
#define XB_FILE_ID_CODE_PAGE(driver) ((int32_t)(0x10000 | (((driver) & 0xFF) << 8)))
enum {
  XB_LANGUAGE_NONE = 0x00,      /* no code page recorded */
  XB_LANGUAGE_437 = 0x01,       /* DOS US, code page 437 */
  XB_LANGUAGE_850 = 0x02,       /* DOS multilingual, 850 */
  XB_LANGUAGE_1252 = 0x03,      /* Windows ANSI western, 1252 */
  XB_LANGUAGE_866 = 0x26,       /* DOS Russian, 866 */
  XB_LANGUAGE_ANSI = 0x57,      /* Windows ANSI, read as 1252 */
  XB_LANGUAGE_852 = 0x64,       /* DOS eastern European, 852 */
  XB_LANGUAGE_1250 = 0xC8,      /* Windows eastern European, 1250 */
  XB_LANGUAGE_1251 = 0xC9       /* Windows Cyrillic, 1251 */
};

/* Byte 0 of every record. */
enum {
  XB_RECORD_ACTIVE = 0x20,      /* ' ': a live record */
  XB_RECORD_DELETED = 0x2A      /* '*': deleted; PACK_RECORDS_XB drops it */
};

/* CREATE_INDEX_XB sort field: a sort-function code in byte 0, ORed with XB_SORT_DUPLICATES
 * to allow equal keys (each key then ends in a 2-byte enumerator, high byte first), and for
 * an index bound to no data file the key length in byte 1: XB_SORT_KEY_LENGTH(n). */
enum {
  XB_SORT_NONE = 0,             /* no order: only the first key can be stored */
  XB_SORT_BYTES = 1,            /* unsigned byte order over the whole key */
  XB_SORT_NATIONAL = 2,         /* through the collation table (case-insensitive default) */
  XB_SORT_INT16 = 3,            /* signed 16-bit number built from a numeric field's text */
  XB_SORT_UINT16 = 4,           /* unsigned 16-bit */
  XB_SORT_INT32 = 5,            /* signed 32-bit */
  XB_SORT_UINT32 = 6,           /* unsigned 32-bit */
  XB_SORT_USER_FIRST = 10,      /* 10 to 19: the compare routine in system variable 10 to 19 */
  XB_SORT_USER_LAST = 19,
  XB_SORT_DUPLICATES = 0x10000, /* bit 16: duplicate keys allowed */
  XB_ENUMERATOR_SIZE = 2        /* bytes of the duplicate enumerator at the end of a key */
};
#define XB_SORT_KEY_LENGTH(n) ((int32_t)(n) << 8)

/* CREATE_INDEX_XB node sizes. */
enum {
  XB_NODE_512 = 512,
  XB_NODE_1024 = 1024,
  XB_NODE_2048 = 2048
};

/* CREATE_INDEX_XB and OPEN_INDEX_XB data handle of an index bound to no data file; its keys
 * are built by the caller. */
enum { XB_UNBOUND = -1 };

/* STAT_HANDLE_XB field 3. */
enum {
  XB_HANDLE_DATA = 1,
  XB_HANDLE_INDEX = 0,
  XB_HANDLE_NEITHER = -1
};

/* MEMO_FILE_XB field 3. */
enum {
  XB_MEMO_CREATE = 1,           /* create the memo file, set the memo bits in the header image */
  XB_MEMO_OPEN = 2,             /* open the memo file and attach it */
  XB_MEMO_CLOSE = 3,            /* write its header if changed and close it */
  XB_MEMO_RELOAD = 4,           /* read its header again */
  XB_MEMO_FLUSH = 5             /* write its header if changed */
};

/* SEEK_FILE_XB field 7. */
enum {
  XB_SEEK_START = 0,
  XB_SEEK_CURRENT = 1,
  XB_SEEK_END = 2
};

/* ---- Field descriptors ------------------------------------------------------------------
 * CREATE_DATA_XB takes field_count of these, one after another; GET_DESCRIPTOR_XB gives one.
 * 32 bytes, the same as in the file. Zero it, then set name, type and length. */

typedef struct XbFieldDescriptor {
  char name[11];                /* up to 10 characters, NUL-padded; upper-cased in place */
  char type;                    /* 'C' character, 'N' numeric, 'D' date (8), 'M' memo, ... */
  uint8_t caller12[4];          /* stored, not used */
  uint8_t length;               /* 1 to 255; 0: length in extended_length */
  uint8_t decimals;             /* stored, not used by the engine */
  uint8_t extended_length[2];   /* little-endian field length when length is 0 (this
                                   engine's own form for fields over 255 bytes: other DBF
                                   programs do not read it, and FoxPro writers keep flags
                                   in these bytes) */
  uint8_t caller20[12];         /* stored, not used */
} XbFieldDescriptor;

/* Compile-time check of the 32-byte layout, in C and C++ alike. */
typedef char XbFieldDescriptorIs32Bytes[sizeof(XbFieldDescriptor) == 32 ? 1 : -1];

enum {
  XB_FIELD_NAME_SIZE = 11,      /* name bytes, NUL included */
  XB_DESCRIPTOR_SIZE = 32,
  XB_MAX_FIELDS = 255,
  XB_MAX_RECORD_LENGTH = 65535  /* delete mark included */
};

/* System variable item numbers with a fixed meaning. */
enum {
  XB_SV_TABLE = 0,
  XB_SV_COMPARE_FIRST = 1,      /* items 1 to 19: compare routine of sort function n */
  XB_SV_COMPARE_LAST = 19,
  XB_SV_KEY_BUILDER = 20,
  XB_SV_KEY_PARSER = 21,
  XB_SV_ALLOC_COUNTS = 26,      /* low 16 bits allocations, high 16 bits releases */
  XB_SV_CONSTANT_999 = 27,
  XB_SV_MAX_FILES = 28,
  XB_SV_MUTEX = 29,
  XB_SV_USER = 30,
  XB_SV_MUTEX_WAIT = 31,        /* milliseconds */
  XB_SV_PACK_BUFFER = 32,
  XB_SV_REINDEX_BUFFER = 33,
  XB_SV_REINDEX_FILL = 34,
  XB_SV_WORK_DIR = 35,
  XB_SV_RECORD_MARK = 36,
  XB_SV_WRITE_THROUGH = 37,
  XB_SV_MEMO_BLOCK_SIZE = 38,  /* block size of new DBT and FPT memo files, default 512;
                                   other programs read only multiples of 512 */
  XB_SV_MEMO_EXTENSION = 39,   /* DBT layouts' memo extension, 3 characters, first in the low
                                   byte (default "DBT"); FoxPro memo files are always FPT. It
                                   takes the case of the data file's extension: people.dbf
                                   has people.dbt, PEOPLE.DBF has PEOPLE.DBT */
  XB_SV_MAX_DATA_SIZE = 40,
  XB_SV_MAX_INDEX_SIZE = 41
};

/* ---- Control blocks -------------------------------------------------------------------- */

/* Bits of the state word at the head of every control block. */
enum {
  XB_KIND_DATA = 1,             /* kind word bit 0: a data control block */
  XB_STATE_CHANGED = 1,         /* header changes not yet written */
  XB_STATE_LOCKED = 2,          /* a whole-file lock is held */
  XB_STATE_SHARED = 4,          /* that lock is shared */
  XB_STATE_NO_MERGE = 0x800,    /* index: no merging of underfull nodes */
  XB_STATE_PROGRESS_SHIFT = 16  /* index: reindex progress in bits 16 to 23 */
};

/* One open data file. Allocated with room for header_length bytes of header image; use
 * the header image through its address (header_image below), not through the array bound. */
typedef struct DataControlBlock {
  uint32_t kind;                /* XB_KIND_DATA */
  uint32_t state;               /* XB_STATE_* bits */
  uint32_t field_count;         /* 1 to 255: the descriptors before the terminator */
  uint32_t open_mode;           /* as given to OPEN_DATA_XB, bit 31 cleared */
  char file_name[XB_MAX_PATH];  /* NUL-terminated, at most 259 characters */
  uint32_t lock_count;          /* whole-file locks held through this handle */
  /* memo state */
  uint8_t memo_header[24];      /* image of the memo file header */
  int32_t memo_handle;          /* 0 when no memo file is attached */
  uint32_t memo_state;          /* bit 0: memo header image changed */
  uint32_t last_memo_block;     /* block whose block header was read last */
  uint32_t last_memo_header[2]; /* that block header's two words */
  /* header image: 32-byte header, descriptors, terminator and whatever the header length
   * holds behind it (FoxPro writers keep 263 bytes there); header_length bytes in all */
  uint8_t header[32];
} DataControlBlock;

/* One open index file. Allocated with room for node_size bytes of node buffer. While the
 * file is open, header bytes 112 to 347 hold the position (see the index subsystem).
 *
 * view_bytes: files opened read-write without sharing for writes, or held under a whole-file
 * lock, are read and written through shared mappings of the file ("views") on local file
 * systems in 64-bit builds. All views of the process together map at most 1 GiB; bytes past
 * that go by plain positional I/O. A journaled file opened so (XB_OPEN_JOURNAL) holds its
 * writes in memory and reads the rest through a read-only mapping, counted with the views.
 * STAT_INDEX_XB stores the number of bytes they map now
 * (data, memo and index files together) into this word of the block it reports, so
 * STAT_INDEX_XB(h) followed by a read of block->view_bytes gives the engine's mapped memory;
 * 0 when no file has a view. The engine itself never reads the word. */
typedef struct IndexControlBlock {
  uint32_t kind;                /* 0 */
  uint32_t state;               /* XB_STATE_* bits, progress in bits 16 to 23 */
  uint32_t reserved;            /* XB_INDEX_* found at the open (STAT_INDEX_XB), else 0 */
  int32_t data_handle;          /* bound data file, -1 for none */
  uint32_t open_mode;           /* as given to OPEN_INDEX_XB */
  char file_name[XB_MAX_PATH];  /* NUL-terminated, at most 259 characters */
  uint32_t current_recno;       /* record number of the current key */
  uint8_t current_key[64];      /* the current key; its first key-length bytes count */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
  union {                       /* set by STAT_INDEX_XB: bytes mapped by all file views of */
    uint32_t view_bytes;        /* the process (see above); the word was named spare, and */
    uint32_t spare;             /* that name still reaches it */
  };
#else
  uint32_t spare;               /* C99 has no unnamed unions: view_bytes under its old name */
#endif
  uint32_t stats[7];            /* operations, node reads, buffered reads, deletes, inserts,
                                   splits, nodes released */
  uint32_t lock_count;          /* whole-file locks held through this handle */
  uint8_t header[1024];         /* header image */
  uint8_t node[512];            /* node buffer, node_size bytes */
} IndexControlBlock;

/* ---- Hooks ----------------------------------------------------------------------------- */

/* Compare routine of a sort function: <0, 0, >0; with both keys null it returns the address
 * of the highest possible key. Inside the tree key1 is the stored key, key2 the key sought. */
typedef intptr_t (*XbCompareRoutine)(const void *key1, const void *key2, int32_t keylen,
                                     int32_t handle);
/* Key builder: builds the key of a record; stores the key length and the sort field. */
typedef int32_t (*XbKeyBuilder)(int32_t handle, const void *record, void *key,
                                int32_t *keylen, int32_t *sortfield);
/* Key-expression parser: compiles the expression in the index header into components. */
typedef int32_t (*XbKeyParser)(DataControlBlock *data, IndexControlBlock *index,
                               int32_t *keylen);
/* Exit routine returned by INIT_XB, for atexit(). */
typedef void (*XbExitRoutine)(void);

/* ---- Packs -----------------------------------------------------------------------------
 * Above each pack: the functions that use it, the fields each reads (in) and writes (out),
 * and the codes worth knowing. Every function writes stat (GET_EXTENDED_ERROR_XB: see there);
 * every function that takes the handle of a data or index file answers 8306 for one that is
 * not open and 8308 for one of the other kind. */

/* The head every pack starts with; also the whole pack of EXIT_XB and NO_OPERATION_XB.
 * EXIT_XB: closes every file still open (headers written), releases all engine memory.
 * NO_OPERATION_XB: does nothing and succeeds. */
typedef struct XbPack {
  int32_t func;
  int32_t stat;
} XbPack;

/* INIT_XB: in files_wanted (the soft open-file limit is raised to it, at least 20); out
 * os_version, engine_version, constant5, exit_routine (hand it to atexit() so that files are
 * closed at process end). 8303 when already started. */
typedef struct InitPack {
  int32_t func, stat;
  int32_t files_wanted;         /* in: open files the program wants allowed */
  int32_t os_version;           /* out: major * 100 + minor */
  int32_t engine_version;       /* out: 2032 */
  int32_t constant5;            /* out: 5 */
  XbExitRoutine exit_routine;   /* out */
} InitPack;

/* MEMORY_XB: out bytes_free, the available physical memory (at most 0xFFFFFFFF). Runs
 * before INIT_XB too. */
typedef struct MemoryPack {
  int32_t func, stat;
  uint32_t bytes_free;          /* out */
} MemoryPack;

/* STAT_HANDLE_XB (field 3 out: 1 data, 0 index, -1 neither) and every function that takes
 * only a handle: CLOSE_DATA_XB, READ_DATA_HEADER_XB, FLUSH_DATA_XB, ZAP_DATA_XB,
 * CLOSE_INDEX_XB, READ_INDEX_HEADER_XB, FLUSH_INDEX_XB, ZAP_INDEX_XB. All read handle only;
 * only STAT_HANDLE_XB writes kind (XB_HANDLE_*), and it always succeeds.
 *   CLOSE_DATA_XB, CLOSE_INDEX_XB: a changed header is written first; 8193 to 8199
 *     (XB_CLOSE_PARTIAL + bits) when part of the close failed: the file is closed then.
 *   FLUSH_DATA_XB: the header (record count, date) and the memo header to disk, committed.
 *   FLUSH_INDEX_XB: the index header (root, key count) to disk, committed.
 *   READ_DATA_HEADER_XB, READ_INDEX_HEADER_XB: the header read again from disk, to see what
 *     another process wrote; 8307 while this handle has unwritten header changes.
 *   ZAP_DATA_XB: record count 0, file cut (memo file unchanged). ZAP_INDEX_XB: no keys. */
typedef struct HandlePack {
  int32_t func, stat;
  int32_t handle;
  int32_t kind;
} HandlePack;

/* BACKUP_FILE_XB, COPY_DATA_HEADER_XB, COPY_INDEX_HEADER_XB: in handle (an open data or
 * index file) and name (a file that must not exist: 80); nothing written but stat.
 *   BACKUP_FILE_XB: a byte copy of the file after its header is written (8403 when it has
 *     unwritten changes under a shared lock).
 *   COPY_DATA_HEADER_XB: an empty data file with the same fields (and an empty memo file).
 *   COPY_INDEX_HEADER_XB: an empty index with the same expression, sort and node size. */
typedef struct HandleNamePack {
  int32_t func, stat;
  int32_t handle;
  const char *name;             /* name of the file to create */
} HandleNamePack;

/* GET_EXTENDED_ERROR_XB: out stat, the errno of the thread's last failed system call in
 * the engine; out zero2 to zero4 (0). Returns 0 whatever stat holds. */
typedef struct ExtendedErrorPack {
  int32_t func, stat;
  int32_t zero2, zero3, zero4;
} ExtendedErrorPack;

/* QUERY_SYSVARS: in item (0 to 41); out value. SET_SYSVARS: in item, value; out value
 * (the old one). 8314 item above 41, 8315 (SET_SYSVARS) items 22 to 29 are read-only.
 * Item numbers with a fixed meaning are the XB_SV_* constants above. */
typedef struct SysvarPack {
  int32_t func, stat;
  int32_t item;
  intptr_t value;               /* out for 10; in and out (old value) for 11 */
} SysvarPack;

/* CREATE_DATA_XB: in name, field_count (1 to 255), fields (field_count XbFieldDescriptor,
 * in record order), file_id (XB_FILE_ID_*). Writes nothing but stat, and the names in the
 * caller's list (upper-cased and NUL-padded in place: the list must be writable). The file
 * is created empty and not left open; with an id of a memo layout (XB_FILE_ID_*) its memo
 * file is created too, its extension in the case of the data file's.
 * 8605 field count, 8602 a name of 11 characters, 8603 record too long, 8711 an id of a memo
 * layout the engine does not write (nothing created), 80 the file exists; 8703 or 80 from the
 * memo file, after the data file was created (it stays).
 * file_id ORed with XB_FILE_ID_CODE_PAGE(driver) also records the code page (see there).
 * A Visual FoxPro id (0x30 to 0x32) lays the header out as Visual FoxPro readers want it:
 * 263 zero bytes behind the terminator (no database container), and each descriptor whose
 * bytes 12 to 15 are 0 gets its field's place in the record there. Its memo fields take the
 * block number as 4 bytes little-endian: give them length 4. */
typedef struct CreateDataPack {
  int32_t func, stat;
  const char *name;
  int32_t field_count;
  void *fields;                 /* field_count 32-byte descriptors; names normalised in place */
  int32_t file_id;              /* low 8 bits; XB_FILE_ID_CODE_PAGE(driver) in bits 8-31 */
} CreateDataPack;

/* OPEN_DATA_XB: in name, open_mode (XB_OPEN_SHARED or XB_OPEN_EXCLUSIVE, plus
 * XB_KEEP_NAMES to keep the stored field-name case); out handle. Opens the memo file too
 * when the file id byte names a memo layout (XB_FILE_ID_*): the name with the memo extension
 * in the case of the data file's, else in the other case, else in any case. 8701: the data
 * file is open (handle written) but its memo file could not be opened. 8711: the data file is
 * open (handle written), its id names a memo layout the engine does not read; the memo
 * functions answer 8711 on it. 8304 1024 files open, 38 file shorter than its header,
 * 8605 or 8603 a header that is not a data file's; the open's errno (2 missing, 13 no
 * access). Nothing stays open on a failure other than 8701 and 8711. */
typedef struct OpenDataPack {
  int32_t func, stat;
  int32_t handle;               /* out, also with 8701 and 8711 */
  const char *name;
  int32_t open_mode;            /* bit 31: keep field-name case */
} OpenDataPack;

/* STAT_DATA_XB: in handle; out every other field (the addresses point into the engine's
 * block and are valid until the file is closed). Runs without the engine mutex, so it can
 * watch a file another thread is using. record_count counts deleted records too.
 *
 * tail_found (field 5, which the state word's high half, always 0 for a data file, left
 * free): what OPEN_DATA_XB learnt from the file's length against the header's record count,
 * 0 for a file whose length matches (header + count x record length, with or without the
 * end-of-file byte 0x1A). A process that was killed, or ended without closing its files,
 * after adding records and before writing its header leaves such a file:
 *   tail_found & XB_TAIL_RECORDS_MASK  whole records past the header's count, capped at
 *                                      the mask's value
 *   XB_TAIL_TORN                       a partial record at the end (a write cut short)
 *   XB_TAIL_SHORT                      the file holds fewer records than the header counts
 *                                      (cut before its header was written, or by
 *                                      another program)
 * The open itself still succeeds, reads and writes as always and changes no byte; the next
 * header write of this handle (FLUSH_DATA_XB, CLOSE_DATA_XB after a change, ...) cuts the file
 * behind the header's count, and the records past it are lost (an ADD_RECORD_XB writes over
 * the first of them before that). To keep them, close the file unchanged and run `tavrin
 * recover FILE.DBF FILE.IX3... --keep-orphans` (or `--cut-orphans` to drop them; without
 * either for a torn or short file alone); name the file's indexes, as their headers are as
 * old as the data file's and recover rebuilds them. The value is what the open found and stays the
 * same until the close. While another open of this engine has the file open for writing, that
 * one may be adding records it has not counted on disk yet: an open beside a writer of this
 * process gives what the writer's own open found, one beside another process's writer 0. A file written with the journal (XB_OPEN_JOURNAL) and without others allowed to write
 * is put back to its last commit by the open and never shows this; one opened for sharing with
 * writers commits the records each call adds at the call's end while its header waits for a
 * header write, so a writer killed in between leaves records past the count there too. */
enum {
  XB_TAIL_RECORDS_MASK = 0x1FFFFFFF,  /* whole records past the header's count */
  XB_TAIL_SHORT = 0x20000000,         /* fewer records in the file than the header counts */
  XB_TAIL_TORN = 0x40000000           /* a partial record at the end of the file */
};
typedef struct StatDataPack {
  int32_t func, stat;
  int32_t handle;
  int32_t kind;                 /* 3 */
  int32_t state_low;
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
  union {                       /* 5: XB_TAIL_* (above); the field was named state_high, */
    int32_t tail_found;         /* and that name still reaches it */
    int32_t state_high;
  };
#else
  int32_t state_high;           /* C99 has no unnamed unions: tail_found by its old name */
#endif
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
  union {                       /* 6: header byte 29, the language driver (XB_LANGUAGE_*); */
    int32_t language_driver;    /* 0 for a file made without one. The field was named zero6, */
    int32_t zero6;              /* and that name still reaches it */
  };
#else
  int32_t zero6;                /* C99 has no unnamed unions: language_driver by its old name */
#endif
  int32_t field_count;
  int32_t open_mode;
  const char *file_name;        /* 9 */
  int32_t file_id;              /* 10 */
  int32_t update_date;          /* year * 65536 + month * 256 + day */
  int32_t record_count;
  int32_t record_length;
  int32_t header_byte14;
  int32_t header_byte15;
  DataControlBlock *block;      /* 16 */
  int32_t memo_handle;          /* 17 */
  int32_t memo_block_size;
  int32_t memo_state;
  int32_t last_memo_block;
  int32_t last_memo_length;     /* memo length + 8 */
  int32_t lock_count;           /* 22 */
} StatDataPack;

/* CREATE_INDEX_XB: in every field; writes nothing but stat. The index is created empty
 * and not left open. With data_handle an open data file the key_expression (for example
 * "SUBSTR(LNAME,1,4)+SSN", "UPPER(NAME)") is compiled against its fields; with XB_UNBOUND it
 * is stored as text and the key length comes from sort_field byte 1.
 * sort_field: XB_SORT_* code | XB_SORT_DUPLICATES | XB_SORT_KEY_LENGTH(n) (unbound only).
 * collation: null for the default (case-insensitive) table of XB_SORT_NATIONAL.
 * node_size: XB_NODE_*. 8533 sort code, 8534 node size, 8523 key length, 8541 to 8548 the
 * expression, 80 the file exists. */
typedef struct CreateIndexPack {
  int32_t func, stat;
  const char *name;             /* 2 */
  const char *key_expression;   /* 3 */
  int32_t data_handle;          /* 4: -1 for an index bound to no data file */
  int32_t sort_field;           /* 5: code, key length (byte 1, unbound), duplicates bit 16 */
  int32_t code_page;            /* 6: not used */
  int32_t country_code;         /* 7 */
  const void *collation;        /* 8: 256-byte table, or null */
  int32_t node_size;            /* 9 */
} CreateIndexPack;

/* OPEN_INDEX_XB: in name, open_mode, data_handle (the open data file the keys are built
 * from, or XB_UNBOUND); out handle. The index keeps that data handle: close the index
 * before its data file. 8522 not an index file, 8521 an earlier format, 38 too short. */
typedef struct OpenIndexPack {
  int32_t func, stat;
  int32_t handle;               /* out */
  const char *name;
  int32_t open_mode;
  int32_t data_handle;          /* -1 for none */
} OpenIndexPack;

/* STAT_INDEX_XB: in handle; out every other field (addresses valid until the close).
 * progress is the percentage of a running REINDEX_XB. Runs without the engine mutex. It also
 * stores the bytes mapped by the process's file views in block->view_bytes.
 *
 * header_found (field 6, the control block's reserved word, which was always 0): what
 * OPEN_INDEX_XB learnt from the index header against the file's length, 0 when nothing was
 * wrong. Only what the header and the length tell is looked at, no node is read:
 *   XB_INDEX_PAST_END      the header's next node number, root or free-list head names a node
 *                          the file does not hold (a file cut short: a copy broken off, a
 *                          power loss, another program)
 *   XB_INDEX_FIELDS_CLASH  the root or the free-list head is at or past the next node number
 * Either means the tree cannot be walked as the header says: rebuild it with `tavrin reindex
 * FILE.IX3 --data FILE.DBF` (or `tavrin recover FILE.DBF FILE.IX3...` with the data file).
 * The usual mark of a process killed without the journal, a header older than the nodes
 * written after it (a stale root, key count or free list), cannot be told from the header and
 * the length: nodes past the header's next node number are also what ZAP_INDEX_XB and a
 * rebuild that died leave, harmlessly. So 0 here does not prove the tree sound: after a crash
 * run `tavrin check FILE.DBF FILE.IX3`, which walks it, and rebuild what it finds. As for
 * data files the value is what the open found, kept until the close, and beside a writer of
 * the file what the writer's open found (this process's) or 0 (another process's). */
enum {
  XB_INDEX_PAST_END = 1,        /* the header names nodes past the end of the file */
  XB_INDEX_FIELDS_CLASH = 2     /* root or free-list head at or past the next node number */
};
typedef struct StatIndexPack {
  int32_t func, stat;
  int32_t handle;
  int32_t kind;                 /* 3: 0 */
  int32_t state_low;
  int32_t progress;             /* 5: high 16 bits of the state word */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
  union {                       /* 6: XB_INDEX_* (above); the field was named reserved6, */
    int32_t header_found;       /* and that name still reaches it */
    int32_t reserved6;
  };
#else
  int32_t reserved6;            /* C99 has no unnamed unions: header_found by its old name */
#endif
  int32_t data_handle;
  int32_t open_mode;
  const char *file_name;        /* 9 */
  int32_t signature;            /* 10 */
  const char *key_expression;   /* 11 */
  int32_t key_count;
  int32_t key_length;
  int32_t current_recno;
  const uint8_t *current_key;   /* 15 */
  IndexControlBlock *block;     /* 16 */
  int32_t code_page;
  int32_t country_code;
  const uint8_t *collation;     /* 19 */
  int32_t node_size;
  int32_t sort_field;
  int32_t lock_count;           /* 22 */
} StatIndexPack;

/* GET_DESCRIPTOR_XB: in handle, field_number (1-based), or 0 and the name in the first
 * 11 bytes of descriptor (upper case, NUL-padded: names compare exactly); out field_number,
 * position (of the field in a record buffer: the first field is at 1, after the delete
 * mark) and descriptor (the XbFieldDescriptor). 8604 no such name, 8605 number too large. */
typedef struct DescriptorPack {
  int32_t func, stat;
  int32_t handle;
  int32_t field_number;         /* in: number or 0 to search by name; out: number */
  int32_t position;             /* out: position in the record buffer, delete mark at 0 */
  char descriptor[32];          /* in: name to search for; out: the 32-byte descriptor */
} DescriptorPack;

/* Record functions 41 to 47, key functions 60 to 69, 70 to 74 and the pack lists 75 to 77.
 * Records are numbered from 1; a record buffer is the record length (STAT_DATA_XB) long and
 * starts with the delete mark. A key buffer is the key length (STAT_INDEX_XB) long.
 *   GET_RECORD_XB (41): in handle, recno, record (filled). 8609 recno 0 or past the count,
 *     8310 record null (before the handle is looked at, whatever the open mode).
 *   ADD_RECORD_XB (42): in handle, record (byte 0 XB_RECORD_ACTIVE); out recno, the new
 *     record's number. The header's count reaches the disk at the next flush or close.
 *     8310 record null (nothing written, whatever the open mode).
 *   UPDATE_RECORD_XB (43): in handle, recno, record. 8310 record null (nothing written,
 *     whatever the open mode).
 *   DELETE_RECORD_XB (44), UNDELETE_RECORD_XB (45): in handle, recno; only byte 0 changes.
 *   REMOVE_LAST_RECORD_XB (46): in handle, recno (must be the last: 8609); 8307 while the
 *     header has unwritten changes (flush first).
 *   PACK_RECORDS_XB (47): in handle; drops the deleted records, renumbering the rest, so
 *     every index of the file must be built again. 8609 when the file has no records.
 * Key functions: in handle (of the index); every one but 67 needs key (8311 when null).
 *   FIRST_KEY_XB (60), NEXT_KEY_XB (62), PREV_KEY_XB (63), LAST_KEY_XB (64): out key, recno.
 *     The index keeps its position between calls: FIRST then NEXT until 8503 walks the index
 *     in key order; 8504 before the first key; 8505 no keys at all.
 *   EQUAL_KEY_XB (61): in key; out recno. 8501 when absent: NEXT_KEY_XB then gives the first
 *     key above it.
 *   STORE_KEY_XB (65): in key, recno. 8502 equal key present (with XB_SORT_DUPLICATES the
 *     caller picks the enumerator in the last 2 key bytes); 8609 recno 0 in a bound index.
 *   DELETE_KEY_XB (66): in key (enumerator included). 8501 absent.
 *   BUILD_KEY_XB (67): in record; out key, built by the index's expression (enumerator 0).
 *   CURRENT_KEY_XB (68): out key, recno of the position.
 *   GET_KEY_FOR_RECORD_XB (69): in record (as it was when its key was stored), recno; out
 *     key, the stored key with its enumerator, the position on it (for DELETE_KEY_XB).
 * Keys stored or deleted change the index header; it reaches the disk at FLUSH_INDEX_XB or
 * CLOSE_INDEX_XB.
 *
 * INSERT_XB and UPDATE_XB take the first pack of a list linked through next (at most 256
 * packs; a 257th fails with 8309 and the call returns 257) and are all or nothing. They return
 * 0, or the 1-based position of the failing pack along the list, negative when it failed on its
 * data side (data file, record number, records, data header) and positive on its index side
 * (index file, keys, index header); that pack's stat holds the code. Before returning a failure
 * they undo every pack; when that roll-back itself fails they return -1 (records: 8565, 8573)
 * or +1 (keys: 8564, 8574, 8575) with the roll-back code in the first pack's stat. A node or
 * record whose write-back fails counts as put back when it still holds its former bytes (the
 * failed write never reached it); UPDATE_XB puts the keys back before it reports a record
 * whose own rewrite broke off and could not be restored (-1, 8573). Without a key
 * builder (system variable 20) the first pack gets 8532 and the call returns 1. With system
 * variable 37 set the headers of the files changed are written during the call.
 *
 * INSERT_XB, for each pack: handle names an index, its bound data file is the pack's data file;
 * recno 0 adds record as a new record (recno receives its number; 8310 when record is null),
 * -n stores a key for the existing record n (8609 when above the record count), XB_SAME_RECORD
 * uses the record the last earlier pack added or named, of the same data file (8563 otherwise;
 * recno receives -n), a positive recno fails with 8561. The key built from record is stored and
 * left in key; an equal key in an index with duplicates takes the enumerator after the highest
 * present (8554 when 65535 is taken), in a unique index it fails with 8502. Every pack reached
 * gets a stat, 0 when it succeeded; recno is written only when the whole call succeeds. Each
 * pack needs its own key buffer: the roll-back deletes the key it holds.
 *
 * UPDATE_XB, for each pack: recno names the record of the bound data file to rewrite with the
 * contents at record (0 leaves the pack out; a negative recno fails with 8609 before anything
 * changes; 8571 on the last pack when no pack names a record). A pack whose record changes and
 * whose key changes moves the record's stored key to the new one (key receives it); several
 * packs may name one record, one per index. Only the failing pack's stat (or the first's) is
 * written.
 *
 * GET_FIRST_XB, GET_EQUAL_XB, GET_NEXT_XB, GET_PREV_XB, GET_LAST_XB (70 to 74): in handle
 * (of the index), record, key (in for GET_EQUAL_XB, out for the others); out recno. The key
 * step of the key function of the same ending, then the read of the key's record from the
 * data file the index was opened with into record. recno and key are written once the key
 * step succeeded, also when the record read then fails (8310 record null, 8306 no data file
 * bound, 8609 ...); the index's position moves either way. next is not read.
 *
 * REINDEX_XB (77): in handle (of the index) in each pack of the list linked through next (at
 * most 256); rebuilds each index from its data file with the key expression it holds. Returns
 * 0, or the number of the failing pack (from 1), whose stat holds the code; earlier packs stay
 * rebuilt, later ones are not touched; a 257th pack gets 8309. STAT_INDEX_XB shows the
 * progress (1 to 99, 0 when none runs) from any thread meanwhile. Settings: system variables
 * 33 (work buffer), 34 (node fill percent), 35 (work directory; else $TMP, else the current
 * directory) and 36 (record mark: such records get no key). */
typedef struct AccessPack {
  int32_t func, stat;
  int32_t handle;
  int32_t recno;
  void *record;
  void *key;
  struct AccessPack *next;
} AccessPack;

/* NEXT_KEYS_XB (102): the keys of a walk, many in one call, into the caller's buffer: what
 * a FIRST_KEY_XB (from_first 1) or a NEXT_KEY_XB (from_first 0) followed by NEXT_KEY_XB calls
 * would give one at a time, without an engine entry per key. in handle (of the index),
 * from_first, buffer, buffer_len (bytes); out count (entries written), entry_len.
 * Entry i starts at byte i * entry_len: the record number as an int32_t in the machine's
 * order, then the key (key-length bytes, enumerator included), zeros up to entry_len, which is
 * 4 plus the key length rounded up to a multiple of 4 (so int32_t reads of entries are
 * aligned when the buffer is). As many entries as fit are written; fewer when the index ends
 * first, and the call then still succeeds, leaving the position at the end as NEXT_KEY_XB's
 * 8503 does, so the next call gives 8503 with count 0. The position ends on the last key
 * written: NEXT_KEY_XB and CURRENT_KEY_XB go on from there, and stores and deletes between
 * calls move it as they move NEXT_KEY_XB's. Codes: 8311 buffer null, 8306 and 8308 as the
 * key functions (count and entry_len untouched); then count and entry_len are written on
 * failure too: 8510 buffer_len below entry_len, 8505 no keys, 8503 no key after the position
 * (count 0), a tree code (count: the entries written before it). */
typedef struct KeysPack {
  int32_t func, stat;
  int32_t handle;               /* 2: index file */
  int32_t from_first;           /* 3: 1: from the first key, 0: after the position */
  void *buffer;                 /* 4: entries out */
  int32_t buffer_len;           /* 5: bytes at buffer */
  int32_t count;                /* 6: out: entries written */
  int32_t entry_len;            /* 7: out: bytes per entry */
} KeysPack;

/* GET_RECORDS_XB (103): records first to first + count - 1 into the caller's buffer with one
 * read of the file, what GET_RECORD_XB calls of each would give, record after record (each
 * the record length of STAT_DATA_XB long, starting with its delete mark). in handle (of the
 * data file), first (from 1), count, buffer, buffer_len (bytes); out copied, the records
 * written: count, or fewer when the file ends first or the buffer holds fewer whole records.
 * Codes: 8310 buffer null (before the handle is looked at), 8306 and 8308 as GET_RECORD_XB,
 * 22 count or buffer_len negative, 8609 first 0 or past the count, 8612 buffer_len below
 * the record length, 8316 as GET_RECORD_XB's of the last record to read; copied is then 0. 38 when the file is shorter than its count says:
 * copied is the whole records read before its end. Other read errors leave copied 0. */
typedef struct RecordsPack {
  int32_t func, stat;
  int32_t handle;               /* 2: data file */
  int32_t first;                /* 3: the first record's number, from 1 */
  int32_t count;                /* 4: records wanted (0: none, after the checks) */
  void *buffer;                 /* 5: records out */
  int32_t buffer_len;           /* 6: bytes at buffer */
  int32_t copied;               /* 7: out: records written */
} RecordsPack;

/* Memo functions 50 to 54 and 59. in handle: the data file's. A memo is named by its first
 * block number; the engine does not tie memos to records: store the number in the record
 * yourself (a memo field of 10 characters holding it as digits is the custom). Counts and
 * offsets are bytes of memo data, never negative (22). 8702 no memo file, 8711 a memo file
 * of a layout the engine does not read, 8706 block 0, 8704 the block does not start a memo.
 * The dBASE III and FoxPro layouts (file ids 0x83, 0xF5, 0x30) never use a block twice: an
 * add appends at the file's end, an update that outgrows the memo's blocks moves it to the
 * end (its old blocks stay unused), and a delete only checks the memo and forgets it; the
 * file grows until a program of those layouts packs it. A dBASE III memo has no length but
 * its end mark 0x1A 0x1A: its data may not hold 0x1A 0x1A nor end with 0x1A (8712), and
 * one without the mark ends at the end of the file.
 *   GET_MEMO_SIZE_XB (50): in block; out count, the memo's length.
 *   GET_MEMO_XB (51): in data (buffer of count bytes), block, offset, count; out count, the
 *     bytes copied (fewer at the memo's end). 8705 offset at or past the end (count 0).
 *   ADD_MEMO_XB (52): in data, count (1 or more); out block. 8709 count 0, 8312 data null.
 *   UPDATE_MEMO_XB (53): in data, block, offset, count: writes count bytes at offset; out
 *     block, which changes when the memo had to move (store the new number). Bytes between the
 *     memo's old end and offset are spaces (dBASE III), zeros (FoxPro) or whatever the blocks
 *     held (DBT). With data null it shortens the memo to count bytes (8710 when not shorter).
 *   DELETE_MEMO_XB (54): in block; its blocks go back to the free chain (DBT layout).
 *   MEMO_FILE_XB (59): in subfunction (XB_MEMO_*): memo file steps one at a time; create
 *     makes the memo file of the file id's layout (a DBT file, and the memo bits set in the
 *     header image, for an id without one). */
typedef struct MemoPack {
  int32_t func, stat;
  int32_t handle;               /* of the data file */
  int32_t subfunction;          /* 3: MEMO_FILE_XB code 1 to 5 */
  void *data;                   /* 4 */
  int32_t block;                /* 5 */
  int32_t offset;               /* 6 */
  int32_t count;                /* 7 */
} MemoPack;

/* Lock functions 80 to 85 and 87 to 89.
 *   LOCK_INDEX_XB, UNLOCK_INDEX_XB, RELOCK_INDEX_XB: the whole-file lock of the index file of
 *     `handle`, kind from `index_kind`.
 *   LOCK_DATA_XB, UNLOCK_DATA_XB, RELOCK_DATA_XB: the data file of `handle`, kind from
 *     `data_kind`; `first_record` 0 the whole-file lock, otherwise the records first_record to
 *     first_record + record_count - 1 (8609 when first_record is above the record count or
 *     record_count is 0).
 *   LOCK_XB, UNLOCK_XB, RELOCK_XB: a list linked through `next` (func read from the first
 *     pack, at most 256 packs, 8309 in pack 257 otherwise): each pack's index file, then the
 *     data file bound to that index as first_record says. They return 0, +k when pack k failed
 *     on its index file, -k when it failed on its data file; pack k's stat holds the code and
 *     the steps already taken are undone.
 * Whole-file locks are counted per handle: the first reads the header from disk again (8307
 * when it has unwritten changes), the last release writes it unless the lock is shared.
 * Relocking a file without a whole-file lock fails with 8402. By default locks never wait: a
 * range that another handle or process holds fails at once with EAGAIN (11); see
 * xb_set_lock_wait for locks that wait. A first whole-file lock also fails with EAGAIN while
 * the rollback journal of a killed writer is still locked (on a network file system, after
 * up to 3 seconds: its client releases a dead process's locks a moment later); try again. */
typedef struct LockPack {
  int32_t func, stat;
  int32_t handle;               /* 2: index file (80 to 83, 87, 88), data file (84, 85, 89) */
  int32_t index_kind;           /* 3: bit 0: shared, clear: exclusive */
  int32_t data_kind;            /* 4: bit 0: shared, clear: exclusive */
  int32_t first_record;         /* 5: 0: the whole data file */
  int32_t record_count;         /* 6: records of a record-range lock */
  struct LockPack *next;        /* 7: next pack of a list (80, 81, 87), 0 for the last */
} LockPack;

/* CHECK_REMOTE_XB, run without the engine mutex: a nonzero handle asks whether that file lies
 * on remote storage, handle 0 whether the drive does (0 the current directory; any other
 * drive fails with 15, there are no drive letters). */
typedef struct RemotePack {
  int32_t func, stat;
  int32_t handle;               /* an operating-system handle, or 0 */
  int32_t drive;                /* 0 the current drive */
  int32_t remote;               /* out: 1 remote, 0 local */
} RemotePack;

/* Raw file functions 90 to 101: the engine's file layer on files the caller opened itself.
 * A handle that belongs to an open data file (or its memo file) or index file is refused
 * with 8308 and left alone. Negative counts fail with 22; errno codes otherwise.
 *   DELETE_FILE_XB (90): in name.  RENAME_FILE_XB (91): in name, new_name (must not exist).
 *   CREATE_FILE_XB (92): in name; created empty, not left open; 80 when it exists.
 *   OPEN_FILE_XB (93): in name, open_mode; out handle.
 *   SEEK_FILE_XB (94): in handle, offset, method (XB_SEEK_*); out offset, the new position.
 *   READ_FILE_XB (95): in handle, count, buffer; out count, bytes read (0 at the end).
 *   WRITE_FILE_XB (96): in handle, count, buffer; out count. Count 0 cuts or grows the file
 *     at the position.
 *   CLOSE_FILE_XB (97): in handle.  COMMIT_FILE_XB (101): in handle (fsync).
 *   ACCESS_FILE_XB (98): in name, open_mode: opens and closes again; handle untouched.
 *   EXPAND_FILE_XB (99): in handle, count; the file ends count bytes past the position;
 *     out offset, that end.
 *   MAKE_DIR_XB (100): in buffer, the directory's name. */
typedef struct FilePack {
  int32_t func, stat;
  const char *name;             /* 2 */
  int32_t handle;               /* 3 */
  int32_t open_mode;            /* 4 */
  int32_t count;                /* 5: bytes to read, write or expand; bytes done */
  int32_t offset;               /* 6: seek offset; new position */
  int32_t method;               /* 7: 0 start, 1 current, 2 end */
  void *buffer;                 /* 8: data buffer, or directory name for MAKE_DIR_XB */
  int32_t unused9;
  const char *new_name;         /* 10 */
} FilePack;

/* ---- Entry point ----------------------------------------------------------------------- */

/* Runs the function named by the pack's func; returns its result code (see above). */
int32_t engine_call(void *pack);

/* ---- Locks that wait -----------------------------------------------------------------
 * Sets the process's lock wait and returns the one set before: from now on a whole-file or
 * record-range lock or relock (LOCK_XB, LOCK_INDEX_XB, LOCK_DATA_XB, RELOCK_XB,
 * RELOCK_INDEX_XB, RELOCK_DATA_XB) that finds its range held by another handle or process
 * asks again, after sleeps growing from 1 to 32 ms, until the range is free or `milliseconds`
 * have passed; then it fails with EAGAIN (11) as it does at once without a wait. 0, the
 * default, and negative values: no waiting. Releases never wait. The wait holds for every
 * thread and every file and is kept across EXIT_XB and INIT_XB; it may be set at any time,
 * also before INIT_XB, from any thread.
 * A waiting lock runs inside the engine like every lock function, holding the engine mutex:
 * meanwhile another thread's engine calls fail with 640 or wait as system variable 31 says,
 * and a lock held by another handle of this same process cannot be released during the wait
 * (its release needs the mutex), so such a lock waits its full time and fails with EAGAIN.
 * Keep waits short where threads share the engine. Two processes that both hold a shared
 * lock and both relock to exclusive do not wait on each other for ever: each fails with
 * EAGAIN when its wait has passed. */
int32_t xb_set_lock_wait(int32_t milliseconds);

/* ---- Result codes in words -------------------------------------------------------------
 * As strerror() does for errno: the name (such as "XB_KEY_NOT_FOUND", or "ENOENT" for an
 * operating-system code) and a one-line meaning of a result code. Never null: an unknown
 * code gives "XB_UNKNOWN" and "unknown result code". The strings are static; these two may
 * be called at any time, also before INIT_XB, from any thread. */
const char *xb_result_name(int32_t code);
const char *xb_result_text(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
