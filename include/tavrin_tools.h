/* Tavrin tools: checks and repairs of data, memo and index files, the ones the tavrin tool
 * runs, for a program that wants to check or mend its own files the same way.
 *
 * These are plain C functions beside engine_call(), not function numbers: each takes the
 * engine mutex as a serialized engine function does (with the wait of system variable 31,
 * 640 when it cannot be had) and answers 8302 before INIT_XB. A check's output is a list of
 * problems of any length, so each one is handed to a callback of the caller as it is found,
 * with its text and the result code behind it; a pack of fixed fields could not carry it.
 *
 * Every function returns 0 when it ran to the end, whatever it found (the problems are
 * counted in its report), or the code that kept it from running: 8306/8308 for a handle that
 * is not an open file of the kind needed, file and allocation codes. The callback must not
 * call the engine from another thread; it may call it on its own.
 */
#ifndef TAVRIN_TOOLS_H
#define TAVRIN_TOOLS_H

#include <stdint.h>

#include "tavrin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One problem a check found: what is wrong, in words, and the result code behind it, or 0
 * when the words say it all. context is the caller's, passed through. */
typedef void (*XbProblemSink)(void *context, const char *problem, int32_t code);

/* ---- Checks -------------------------------------------------------------------------- */

typedef struct XbDataCheck {
  uint32_t problems;        /* problems reported */
  uint32_t records;         /* records the header counts */
  uint32_t memos;           /* memos the records refer to, each counted once */
  int32_t records_checked;  /* 1: the size matched the count and every record was read */
} XbDataCheck;

/* Checks an open data file (any open mode): the header's record count and length against
 * the file's size and the end-of-file byte 0x1A after the last record; each field
 * descriptor as the file holds it (the lengths adding up to the record length, a name
 * ending with its NUL within 11 bytes, a printable type byte); every record's delete mark
 * and memo fields (blank, or the first block of a memo of at least one byte that no other
 * record names: in digits, or in a Visual FoxPro table, ids 0x30 to 0x32, as the 4-byte
 * little-endian number of an M, G or P field of length 4); and, for a memo file of the
 * engine's own DBT layout, its free chain (it never meets a record's memo, never comes back,
 * and ends with the block past the end of the file): the dBASE III and FoxPro layouts only append and have none. A file id of a memo
 * layout the engine does not read leaves the memo fields unchecked, reported once with 8711.
 * The records are checked only when the file is long enough for all of them. */
int32_t xb_check_data(int32_t data_handle, XbProblemSink sink, void *context,
                      XbDataCheck *report);

typedef struct XbTreeCheck {
  uint32_t keys;            /* keys reached from the root */
  uint32_t tree_nodes;      /* nodes reached from the root */
  uint32_t free_nodes;      /* nodes on the free list */
  uint32_t depth;           /* levels of the tree */
  uint32_t bad_node;        /* where a fault was found, 0 for the header */
  char problem[96];         /* the fault, empty when sound */
} XbTreeCheck;

/* Walks the whole tree of an open index (bound or not) and proves it sound: header figures,
 * every node's entry count, keys ascending within and across nodes, zero bytes behind the
 * entries, no node reached twice, the header's key count, a free list off the tree. Unlike
 * the other functions it answers 0 only for a sound tree: 8508 with the report's problem
 * when it is not; file codes when a node cannot be read. Position and node buffer stay. An
 * index of sort function 10 to 19 needs its compare routine installed (8533 without it). */
int32_t xb_check_tree(int32_t index_handle, XbTreeCheck *report);

typedef struct XbKeyCheck {
  uint32_t problems;        /* problems reported */
  uint32_t keys;            /* keys walked */
  int32_t expression_sound; /* 1: the key expression gives the key parts the index holds */
} XbKeyCheck;

/* Checks an index against the data file it is bound to: the key expression stored as text,
 * compiled again against the data file's fields with the key parser of system variable 21,
 * must give the key parts and key length the index holds (what a rebuild compiles); then
 * every key must point at a record whose key it is (built with the key builder, compared
 * without a duplicate enumerator), no record may have two keys, and every record not marked
 * deleted must have one. The keys are walked only when the expression is sound; check the
 * tree first (xb_check_tree), since a damaged tree can lead a walk astray, and give
 * XB_CHECK_EXPRESSION_ONLY in flags to check only the expression (say, of an index whose
 * tree is damaged, or whose keys come from a builder other than the installed one). The walk
 * leaves the index without a position. 8601 when the index is bound to no data file. */
enum { XB_CHECK_EXPRESSION_ONLY = 1 };
int32_t xb_check_keys(int32_t index_handle, uint32_t flags, XbProblemSink sink, void *context,
                      XbKeyCheck *report);

/* ---- Memo files ------------------------------------------------------------------------ */

typedef struct XbMemoFileInfo {
  uint32_t block_size;      /* the layout's: from the header, 512 for dBASE III's */
  uint32_t free_head;       /* DBT layout: first free run, the block past the end when none;
                               0 for the append-only layouts */
  uint32_t size;            /* bytes in the file */
  uint32_t blocks;          /* blocks the file spans, the header block included */
  int32_t layout;           /* XB_LAYOUT_DBT, XB_LAYOUT_DBASE3 or XB_LAYOUT_FOXPRO */
  uint32_t next_free;       /* append-only layouts: the block the next memo goes to; 0 for
                               the DBT layout */
} XbMemoFileInfo;

/* The header of a memo file, read by name (the file is opened for reading and closed
 * again). A memo file on its own shows its layout only by its name and header: a name
 * ending in .FPT (any case) has the FoxPro layout (big-endian, the block size in bytes 6 and
 * 7); a .DBT with version 3 in byte 16, or with no block size in bytes 20 to 23 (as most
 * dBASE III writers leave it), has the dBASE III layout; any other the engine's own DBT
 * layout. 38 when it is shorter than 24 bytes; open codes. */
int32_t xb_memo_file_info(const char *memo_name, XbMemoFileInfo *info);

/* The name of the memo file of a data file name in the engine's own DBT layout (file id 0x8B),
 * as OPEN_DATA_XB derives it: the extension cut, "." and the extension of system variable 39
 * in the case of the data file's extension. 8535 when a name does not fit XB_MAX_PATH. */
int32_t xb_memo_name(const char *data_name, char memo_name[XB_MAX_PATH]);

/* The memo file OPEN_DATA_XB opens for a data file name whose file id byte is the low 8 bits
 * of file_id (XB_FILE_ID_*): the derived name (".DBT", or ".FPT" for the FoxPro ids, in the
 * case of the data file's extension) when a file of that name exists, else the existing file
 * of the same name in another case; the derived name when there is none. 8535 when a name
 * does not fit XB_MAX_PATH. */
int32_t xb_memo_file_name(const char *data_name, int32_t file_id,
                          char memo_name[XB_MAX_PATH]);

/* The memo layout a data file id byte (the low 8 bits of file_id) names; see XB_FILE_ID_* in
 * tavrin.h. Only the DBT layout reuses blocks through a free chain: the dBASE III and FoxPro
 * layouts only append, so the checks walk no chain of theirs and xb_rebuild_memo_chain writes
 * nothing to them. Ids 0x30 to 0x32 name the FoxPro layout, which such a table has only when
 * it has memo fields. Needs no engine start and takes no mutex. */
enum {
  XB_LAYOUT_NONE = 0,     /* the id promises no memo file */
  XB_LAYOUT_DBT = 1,      /* the engine's own: NAME.DBT with a free chain */
  XB_LAYOUT_DBASE3 = 2,   /* 0x83: NAME.DBT, blocks of 512, memos ended by 0x1A 0x1A */
  XB_LAYOUT_FOXPRO = 3,   /* 0xF5, 0x30 to 0x32: NAME.FPT */
  XB_LAYOUT_UNREAD = 4    /* another id with bit 0x80: a layout the engine does not read */
};
int32_t xb_memo_layout(int32_t file_id);

/* ---- Repairs ----------------------------------------------------------------------------
 * For files left by a crash (without a journal) or damaged by another program. Each works on
 * a data file opened read-write without sharing (XB_OPEN_EXCLUSIVE); make a copy first, as
 * the tavrin tool's recover does. */

typedef struct XbDataSurvey {
  uint32_t header_count;    /* records the header counts */
  uint32_t whole_records;   /* whole records the file holds behind the header */
  uint32_t torn_bytes;      /* bytes of a last record cut short (0x1A not counted) */
  uint32_t orphans;         /* whole records past the header's count */
  uint32_t missing;         /* records the header counts that the file does not hold */
  int32_t tail_sound;       /* 1: the file ends with 0x1A right after the last record */
} XbDataSurvey;

/* What the records of an open data file come to against its header; reads only. */
int32_t xb_survey_data(int32_t data_handle, XbDataSurvey *survey);

enum {
  XB_REPAIR_KEEP_ORPHANS = 1,  /* whole records past the count are counted in */
  XB_REPAIR_CUT_ORPHANS = 2    /* they are cut off */
};

typedef struct XbDataRepair {
  uint32_t count_before;    /* the header's record count as found */
  uint32_t count_after;     /* and as written */
  uint32_t torn_bytes;      /* bytes of a torn last record cut */
  uint32_t orphans_kept;    /* whole records past the count counted in */
  uint32_t orphans_cut;     /* and cut */
  int32_t tail_rewritten;   /* 1: the header, the byte 0x1A and the file's end were written */
} XbDataRepair;

/* Sets the record count of an open data file to the whole records it holds: a torn last
 * record is cut, a count above what the file holds is lowered to it, and whole records past
 * the count are kept (counted in) or cut as flags says; 8611 when there are such records and
 * flags gives neither choice (or both), nothing written then. The header, the byte 0x1A and
 * the file's end are written only when something was wrong; flush codes. */
int32_t xb_repair_records(int32_t data_handle, uint32_t flags, XbDataRepair *repair);

/* One pair of records with the same bytes, delete mark included, as an interrupted pack
 * leaves them: first is the earlier record of the two. */
typedef void (*XbDuplicateSink)(void *context, uint32_t first, uint32_t second);

/* Reports each record whose bytes are those of an earlier one, with that earlier one; reads
 * only. *pairs counts them. */
int32_t xb_find_duplicate_records(int32_t data_handle, XbDuplicateSink sink, void *context,
                                  uint32_t *pairs);

typedef struct XbMemoRepair {
  uint32_t memos;           /* memos the records refer to, each counted once */
  uint32_t used_blocks;     /* blocks those memos take */
  uint32_t free_runs;       /* runs on the rebuilt chain */
  uint32_t free_blocks;     /* blocks on it */
  uint32_t bad_references;  /* memo fields that name no memo: left as they are */
  int32_t chain_rebuilt;    /* 1: the memo layout has a free chain and it was written */
} XbMemoRepair;

/* Rebuilds the free chain of the memo file of an open data file from the memo references of
 * its records (those marked deleted too, since an undelete brings their memos back): every
 * block that no record's memo takes is free, in runs as long as the gaps, chained in file
 * order and ended with the block past the end of the file. A memo field that names no memo
 * is counted, not changed. Only the DBT layout has a chain: the dBASE III and FoxPro
 * layouts never reuse blocks, and nothing is written to their files (chain_rebuilt 0, the
 * memos still counted). 8702 when the file has no memo file; file codes. */
int32_t xb_rebuild_memo_chain(int32_t data_handle, XbMemoRepair *repair);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_TOOLS_H */
