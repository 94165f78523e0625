/* Tavrin: the whole calling interface of the engine.
 *
 * Every engine function is reached through engine_call() with the address of a parameter
 * pack whose field 0 is the function number and whose field 1 receives the result code.
 * One struct per pack shape follows; numeric fields are 32-bit, fields that hold an address
 * are pointer-sized, in field order with natural alignment. The data and index control
 * blocks are laid out here because STAT_DATA_XB, STAT_INDEX_XB and caller hooks see them.
 * Valid C and C++.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Function numbers ------------------------------------------------------------------ */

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
  COMMIT_FILE_XB = 101
};

/* ---- Result codes ----------------------------------------------------------------------
 * 0 success; below 8192 an operating-system error code (errno) passed on unchanged, plus the
 * few the engine makes itself; 8192 + bits for a close that went only part of the way;
 * the engine's own codes from 8300. */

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
  XB_WRONG_KIND = 8308,         /* a data file where an index is needed, or the reverse */
  XB_LIST_TOO_LONG = 8309,      /* a pack list longer than 256 packs */
  XB_NO_RECORD_BUFFER = 8310,   /* record buffer address 0 */
  XB_NO_KEY_BUFFER = 8311,      /* key buffer address 0 */
  XB_NO_MEMO_DATA = 8312,       /* memo data address 0 */
  XB_BAD_SYSVAR = 8314,         /* system variable item above 41 */
  XB_SYSVAR_READ_ONLY = 8315,   /* system variable items 22 to 29 */
  XB_FILE_TOO_LARGE = 8316,     /* a position would pass system variable 40 or 41 */

  XB_NOT_LOCKED = 8402,         /* relock of a file that holds no whole-file lock */
  XB_BACKUP_SHARED_DIRTY = 8403,/* BACKUP_FILE_XB: unwritten changes under a shared lock */

  XB_KEY_NOT_FOUND = 8501,
  XB_KEY_EXISTS = 8502,
  XB_END_OF_INDEX = 8503,
  XB_START_OF_INDEX = 8504,
  XB_INDEX_EMPTY = 8505,
  XB_LAST_KEY_OVERFLOW = 8506,  /* more than 512 keys at or above the highest possible key */
  XB_TREE_TOO_DEEP = 8507,      /* the position path would need a 16th frame */
  XB_NULL_CHILD_READ = 8508,    /* a child link of 0 was followed (damaged index) */
  XB_NULL_NODE_WRITE = 8509,    /* node 0 was to be written (damaged index) */
  XB_OLD_INDEX_FORMAT = 8521,
  XB_NOT_INDEX_FILE = 8522,
  XB_BAD_KEY_LENGTH = 8523,
  XB_NO_KEY_PARSER = 8531,
  XB_NO_KEY_BUILDER = 8532,
  XB_BAD_SORT_FUNCTION = 8533,
  XB_BAD_NODE_SIZE = 8534,
  XB_NAME_TOO_LONG = 8535,
  XB_EXPR_EMPTY = 8541,
  XB_EXPR_UNTERMINATED = 8542,
  XB_EXPR_NAME_TOO_LONG = 8543,
  XB_EXPR_BAD_NAME = 8544,
  XB_EXPR_TOO_MANY = 8545,
  XB_EXPR_BAD_SUBSTR = 8546,
  XB_EXPR_SUBSTR_RANGE = 8547,
  XB_EXPR_UNCLOSED = 8548,
  XB_SORT_BUFFER_SMALL = 8551,
  XB_SORT_TOO_MANY_RUNS = 8552,
  XB_MERGE_BUFFER_SMALL = 8553,
  XB_DUPLICATES_EXHAUSTED = 8554,
  XB_INSERT_POSITIVE_RECNO = 8561,
  XB_INSERT_OTHER_DATA_FILE = 8563,
  XB_INSERT_KEY_ROLLBACK = 8564,
  XB_INSERT_DATA_ROLLBACK = 8565,
  XB_UPDATE_NO_RECORD = 8571,
  XB_UPDATE_NOT_READ = 8572,
  XB_UPDATE_RECORD_ROLLBACK = 8573,
  XB_UPDATE_NEW_KEY_ROLLBACK = 8574,
  XB_UPDATE_OLD_KEY_ROLLBACK = 8575,

  XB_NO_DATA_FILE = 8601,       /* the index has no data file bound to it */
  XB_FIELD_NAME_TOO_LONG = 8602,
  XB_RECORD_TOO_LONG = 8603,
  XB_FIELD_NOT_FOUND = 8604,
  XB_BAD_FIELD_COUNT = 8605,    /* field count 0 or above 255, or field number too large */
  XB_ZERO_LENGTH = 8606,        /* record length or header length 0 */
  XB_PACK_BUFFER_SMALL = 8607,
  XB_BAD_RECORD_NUMBER = 8609,
  XB_RECORD_MARKED = 8610,      /* key built, but the record carries the mark of item 36 */

  XB_MEMO_NOT_OPENED = 8701,    /* data file opened, memo file not (handle still returned) */
  XB_NO_MEMO_FILE = 8702,
  XB_MEMO_BLOCK_SMALL = 8703,
  XB_NOT_MEMO_START = 8704,
  XB_MEMO_OFFSET_PAST_END = 8705,
  XB_MEMO_BLOCK_ZERO = 8706,
  XB_MEMO_CHAIN_IN_USE = 8707,
  XB_MEMO_CHAIN_ZERO = 8708,
  XB_MEMO_LENGTH_ZERO = 8709,
  XB_MEMO_NOT_SHORTER = 8710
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
  XB_SV_MEMO_BLOCK_SIZE = 38,
  XB_SV_MEMO_EXTENSION = 39,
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
  uint32_t field_count;         /* 1 to 255 */
  uint32_t open_mode;           /* as given to OPEN_DATA_XB, bit 31 cleared */
  char file_name[XB_MAX_PATH];  /* NUL-terminated, at most 259 characters */
  uint32_t lock_count;          /* whole-file locks held through this handle */
  /* memo state */
  uint8_t memo_header[24];      /* image of the memo file header */
  int32_t memo_handle;          /* 0 when no memo file is attached */
  uint32_t memo_state;          /* bit 0: memo header image changed */
  uint32_t last_memo_block;     /* block whose block header was read last */
  uint32_t last_memo_header[2]; /* that block header's two words */
  /* header image: 32-byte header, descriptors, terminator; header_length bytes in all */
  uint8_t header[32];
} DataControlBlock;

/* One open index file. Allocated with room for node_size bytes of node buffer. While the
 * file is open, header bytes 112 to 347 hold the position (see the index subsystem). */
typedef struct IndexControlBlock {
  uint32_t kind;                /* 0 */
  uint32_t state;               /* XB_STATE_* bits, progress in bits 16 to 23 */
  uint32_t reserved;            /* always 0 */
  int32_t data_handle;          /* bound data file, -1 for none */
  uint32_t open_mode;           /* as given to OPEN_INDEX_XB */
  char file_name[XB_MAX_PATH];  /* NUL-terminated, at most 259 characters */
  uint32_t current_recno;       /* record number of the current key */
  uint8_t current_key[64];      /* the current key; its first key-length bytes count */
  uint32_t spare;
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

/* ---- Packs ----------------------------------------------------------------------------- */

/* The head every pack starts with; also the whole pack of EXIT_XB and NO_OPERATION_XB. */
typedef struct XbPack {
  int32_t func;
  int32_t stat;
} XbPack;

/* INIT_XB */
typedef struct InitPack {
  int32_t func, stat;
  int32_t files_wanted;         /* in: open files the program wants allowed */
  int32_t os_version;           /* out: major * 100 + minor */
  int32_t engine_version;       /* out: 2032 */
  int32_t constant5;            /* out: 5 */
  XbExitRoutine exit_routine;   /* out */
} InitPack;

/* MEMORY_XB */
typedef struct MemoryPack {
  int32_t func, stat;
  uint32_t bytes_free;          /* out */
} MemoryPack;

/* STAT_HANDLE_XB (field 3 out: 1 data, 0 index, -1 neither) and every function that takes
 * only a handle: CLOSE_DATA_XB, READ_DATA_HEADER_XB, FLUSH_DATA_XB, ZAP_DATA_XB,
 * CLOSE_INDEX_XB, READ_INDEX_HEADER_XB, FLUSH_INDEX_XB, ZAP_INDEX_XB. */
typedef struct HandlePack {
  int32_t func, stat;
  int32_t handle;
  int32_t kind;
} HandlePack;

/* BACKUP_FILE_XB, COPY_DATA_HEADER_XB, COPY_INDEX_HEADER_XB */
typedef struct HandleNamePack {
  int32_t func, stat;
  int32_t handle;
  const char *name;             /* name of the file to create */
} HandleNamePack;

/* GET_EXTENDED_ERROR_XB: field 1 carries the last error of the thread. */
typedef struct ExtendedErrorPack {
  int32_t func, stat;
  int32_t zero2, zero3, zero4;
} ExtendedErrorPack;

/* QUERY_SYSVARS, SET_SYSVARS */
typedef struct SysvarPack {
  int32_t func, stat;
  int32_t item;
  intptr_t value;               /* out for 10; in and out (old value) for 11 */
} SysvarPack;

/* CREATE_DATA_XB */
typedef struct CreateDataPack {
  int32_t func, stat;
  const char *name;
  int32_t field_count;
  void *fields;                 /* field_count 32-byte descriptors; names normalised in place */
  int32_t file_id;              /* low 8 bits */
} CreateDataPack;

/* OPEN_DATA_XB */
typedef struct OpenDataPack {
  int32_t func, stat;
  int32_t handle;               /* out, also with 8701 */
  const char *name;
  int32_t open_mode;            /* bit 31: keep field-name case */
} OpenDataPack;

/* STAT_DATA_XB */
typedef struct StatDataPack {
  int32_t func, stat;
  int32_t handle;
  int32_t kind;                 /* 3 */
  int32_t state_low;
  int32_t state_high;
  int32_t zero6;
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

/* CREATE_INDEX_XB */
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

/* OPEN_INDEX_XB */
typedef struct OpenIndexPack {
  int32_t func, stat;
  int32_t handle;               /* out */
  const char *name;
  int32_t open_mode;
  int32_t data_handle;          /* -1 for none */
} OpenIndexPack;

/* STAT_INDEX_XB */
typedef struct StatIndexPack {
  int32_t func, stat;
  int32_t handle;
  int32_t kind;                 /* 3: 0 */
  int32_t state_low;
  int32_t progress;             /* 5: high 16 bits of the state word */
  int32_t reserved6;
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

/* GET_DESCRIPTOR_XB */
typedef struct DescriptorPack {
  int32_t func, stat;
  int32_t handle;
  int32_t field_number;         /* in: number or 0 to search by name; out: number */
  int32_t position;             /* out: position in the record buffer, delete mark at 0 */
  char descriptor[32];          /* in: name to search for; out: the 32-byte descriptor */
} DescriptorPack;

/* Record functions 41 to 47, key functions 60 to 69, 70 to 74 and the pack lists 75 to 77.
 *
 * INSERT_XB and UPDATE_XB take the first pack of a list linked through next (at most 256
 * packs; a 257th fails with 8309 and the call returns 257) and are all or nothing. They return
 * 0, or the 1-based position of the failing pack along the list, negative when it failed on its
 * data side (data file, record number, records, data header) and positive on its index side
 * (index file, keys, index header); that pack's stat holds the code. Before returning a failure
 * they undo every pack; when that roll-back itself fails they return -1 (records: 8565, 8573)
 * or +1 (keys: 8564, 8574, 8575) with the roll-back code in the first pack's stat. Without a key
 * builder (system variable 20) the first pack gets 8532 and the call returns 1. With system
 * variable 37 set the headers of the files changed are written during the call.
 *
 * INSERT_XB, for each pack: handle names an index, its bound data file is the pack's data file;
 * recno 0 adds record as a new record (recno receives its number), -n stores a key for the
 * existing record n (8609 when above the record count), XB_SAME_RECORD uses the record the last
 * earlier pack added or named, of the same data file (8563 otherwise; recno receives -n), a
 * positive recno fails with 8561. The key built from record is stored and left in key; an equal
 * key in an index with duplicates takes the enumerator after the highest present (8554 when
 * 65535 is taken), in a unique index it fails with 8502. Every pack reached gets a stat, 0 when
 * it succeeded; recno is written only when the whole call succeeds. Each pack needs its own key
 * buffer: the roll-back deletes the key it holds.
 *
 * UPDATE_XB, for each pack: recno names the record of the bound data file to rewrite with the
 * contents at record (0 leaves the pack out; a negative recno fails with 8609 before anything
 * changes; 8571 on the last pack when no pack names a record). A pack whose record changes and
 * whose key changes moves the record's stored key to the new one (key receives it); several
 * packs may name one record, one per index. Only the failing pack's stat (or the first's) is
 * written. */
typedef struct AccessPack {
  int32_t func, stat;
  int32_t handle;
  int32_t recno;
  void *record;
  void *key;
  struct AccessPack *next;
} AccessPack;

/* Memo functions 50 to 54 and 59 */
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
 * Relocking a file without a whole-file lock fails with 8402. Locks never wait: a range that
 * another handle or process holds fails at once with EAGAIN (11). */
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

/* Raw file functions 90 to 101 */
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

int32_t engine_call(void *pack);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
