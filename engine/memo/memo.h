// Memo files (DBT): the memo file of a data file, kept in the memo state of its data control
// block. Create, attach, header write and reload, and close work on that state alone, so the
// data-file subsystem uses them without the memo operations. The memo operations below them
// take the data file's handle. Each returns 0 or a result code; callers hold the engine mutex.
#pragma once

#include <cstdint>

#include "tavrin.h"

namespace tavrin {

// ---- The memo file of a data file ----------------------------------------------------------

// The layout of a memo file, chosen by the file id byte of its data file.
enum class MemoLayout : uint8_t {
  kNone,     // the id promises no memo file
  kDbt,      // the engine's own DBT layout: both bits 0x88 set (0x8B)
  kDbase3,   // 0x83: blocks of 512 bytes ended by 0x1A 0x1A, extension DBT
  kFoxPro,   // 0xF5, and 0x30 to 0x32 when the table has memo fields: extension FPT
  kUnknown   // bit 0x80 set for a memo layout the engine does not read (XB_MEMO_LAYOUT_UNKNOWN)
};
MemoLayout memo_layout_for_id(uint8_t file_id);
// The layout of a data file's memo file by its header: the id byte's, except that a Visual
// FoxPro table (ids 0x30 to 0x32) has a memo file only when header byte 28 has the memo flag
// 0x02 or, as some writers leave the flag clear, has_memo_field says a field of type M, G or
// P keeps its data there.
MemoLayout memo_layout_for_table(const uint8_t *header, bool has_memo_field);
// Sets the memo flag of a Visual FoxPro table's header; other ids are left as they are.
void memo_flag_in_header(uint8_t *header);

// Memo file name of a data file name: a "." among the last four characters (not the first
// character) cuts the name there, then "." and the extension follow: "FPT" for the FoxPro
// layout, else the one of XB_SV_MEMO_EXTENSION. The extension takes the case of the data
// file's: lower case when that has lower-case letters and no upper-case ones, upper case for
// the opposite, as given otherwise (no extension, no letters, mixed).
// XB_NAME_TOO_LONG when data_name has no NUL within 260 bytes or the memo name would not fit in
// 260.
int32_t memo_build_name(const char *data_name, char out[XB_MAX_PATH],
                        MemoLayout layout = MemoLayout::kDbt);

// The name of the existing memo file of a data file: the name memo_build_name gives, else the
// same with the extension in the other case, else a file of the same name in any case (the
// first in byte order). The open's code (ENOENT when none is there), XB_NAME_TOO_LONG.
int32_t memo_find_name(const char *data_name, MemoLayout layout, char out[XB_MAX_PATH]);

// Creates the memo file of the layout for a data file name, not left open. DBT:
// min(block size, 512) bytes, free chain head 1, the base name, the block size of
// XB_SV_MEMO_BLOCK_SIZE. dBASE III: 512 bytes, next free block 1, the base name, version 3, block
// size 512 (XB_SV_MEMO_BLOCK_SIZE is not used). FoxPro: 512 bytes, next free block the first one
// past them, the block size of XB_SV_MEMO_BLOCK_SIZE (XB_MEMO_BLOCK_SMALL above 65,535).
// XB_MEMO_BLOCK_SMALL (block size below 24), XB_NAME_TOO_LONG, XB_FILE_EXISTS,
// XB_MEMO_LAYOUT_UNKNOWN (a layout without memo file), file errors; a file this call created is
// removed again on failure.
int32_t memo_create_for(const char *data_name, MemoLayout layout = MemoLayout::kDbt);

// Opens the memo file named after block->file_name (found as memo_find_name finds it, in the
// layout of the file id byte) with block->open_mode (folded as the data file's own open is),
// reads its header into the image and attaches it; memo state word, last
// block and last block header cleared. With a memo file already attached, its changed header
// is written first and its handle is closed once the new one is in place. XB_SHORT_READ (short
// header), XB_NAME_TOO_LONG, file errors; on failure what was attached before stays attached,
// nothing else.
int32_t memo_attach(DataControlBlock *block);

// Writes the 24-byte memo header and commits when the memo state says it changed, then
// clears bit 0. 0 when no memo file is attached. On failure the bit stays set.
int32_t memo_flush_header(DataControlBlock *block);

// Reads the 24-byte memo header again over the image (XB_SHORT_READ when it is short; the image is
// kept then). 0 when no memo file is attached.
int32_t memo_reload_header(DataControlBlock *block);

// The reload of a data file's header: as memo_reload_header, except that an image with
// unwritten changes is kept. Deletes change only the image, while adds write links inside the
// file, so the disk copy of a changed header can lead into a live memo.
int32_t memo_reload_clean_header(DataControlBlock *block);

// Writes the header if changed and closes the memo file; handle and memo state word cleared.
// 0 when no memo file is attached. A failure leaves it attached.
int32_t memo_close(DataControlBlock *block);

// ---- Memo operations -----------------------------------------------------------------------
// Each works on the data control block of an open data file (its handlers look the handle up,
// XB_NOT_OPEN and XB_WRONG_KIND) and needs an attached memo file (XB_NO_MEMO_FILE); after
// the checks of its arguments, every block access needs a header block size of at least 24
// (XB_MEMO_BLOCK_SMALL). A position that would pass 32 bits fails with
// XB_FILE_TOO_LARGE; a memo whose stored length runs past the end of the file fails with
// XB_SHORT_READ. Outputs are written only on success. A data file whose id byte names a memo layout
// the engine does not read answers XB_MEMO_LAYOUT_UNKNOWN in place of XB_NO_MEMO_FILE.
//
// The dBASE III and FoxPro layouts (memo_formats.h) never use a block twice: an add appends
// at the next free block (or at the end of the file when that lies further on, so that a
// damaged header never leads a write over a memo), an update that outgrows its blocks moves
// the memo to the end, a shortening only changes its length or end mark, and a delete checks
// the memo and forgets it. A dBASE III memo cannot hold 0x1A 0x1A nor end with 0x1A
// (XB_MEMO_HAS_END_MARK), as its end mark would then cut it; bytes an update leaves between the old
// end and its offset are spaces there and zeros in the other layouts.

// GET_MEMO_SIZE_XB: *len = data length of the memo at block. XB_MEMO_BLOCK_ZERO (block 0),
// XB_NOT_MEMO_START.
int32_t memo_get_size(DataControlBlock *file, uint32_t block, uint32_t *len);

// GET_MEMO_XB: copies up to count bytes from offset into the memo's data; *got = bytes copied.
// XB_MEMO_BLOCK_ZERO (block 0), XB_NOT_MEMO_START (not a memo start), XB_MEMO_OFFSET_PAST_END
// (offset at or past the end; *got = 0 then).
int32_t memo_get(DataControlBlock *file, uint32_t block, uint32_t offset, void *buffer, uint32_t count,
                 uint32_t *got);

// ADD_MEMO_XB: (DBT layout) stores len bytes in the first free run that holds them (runs are not
// split) or at the end of the file; *block = the memo's first block. The free chain head reaches
// the disk at once. XB_MEMO_LENGTH_ZERO (len 0), XB_NO_MEMO_DATA (data null), XB_MEMO_CHAIN_IN_USE
// (the chain leads into a memo, or loops), XB_MEMO_CHAIN_ZERO (a 0 link in the chain).
int32_t memo_add(DataControlBlock *file, const void *data, uint32_t len, uint32_t *block);

// UPDATE_MEMO_XB: with data null it is memo_shorten (count the new length, *new_block =
// block). With data it writes count bytes at offset into the memo's data, in place when
// its last block has room, otherwise moving the memo to a new run and freeing the old one;
// *new_block = the memo's block afterwards. XB_MEMO_LENGTH_ZERO (count 0), XB_MEMO_BLOCK_ZERO
// (block 0), XB_NOT_MEMO_START, and the chain codes of memo_add when it moves.
int32_t memo_update(DataControlBlock *file, uint32_t block, uint32_t offset, const void *data,
                    uint32_t count, uint32_t *new_block);

// UPDATE_MEMO_XB without data: shortens the memo to len bytes and frees its whole tail
// blocks as one run; the block number stays. XB_MEMO_LENGTH_ZERO (len 0), XB_MEMO_BLOCK_ZERO,
// XB_NOT_MEMO_START, XB_MEMO_NOT_SHORTER (not shorter).
int32_t memo_shorten(DataControlBlock *file, uint32_t block, uint32_t len);

// DELETE_MEMO_XB: makes the memo's run the head of the free chain (in the header image until
// the next header write). XB_MEMO_CHAIN_ZERO (block 0), XB_NOT_MEMO_START.
int32_t memo_delete(DataControlBlock *file, uint32_t block);

// MEMO_FILE_XB: 1 create the memo file (in the layout of the id byte; a DBT file for an id
// without memo layout, and then bits 0x88 of the file id byte set in the header image, not
// marked changed; for ids 0x30 to 0x32 the memo flag 0x02 of header byte 28 set), 2 open
// and attach it, 3 close it, 4 read its header again, 5 write its header if changed. 1 and 2
// also serve a data file without a memo file; every other code needs one (XB_NO_MEMO_FILE), and
// then XB_BAD_FUNCTION for a code other than 3 to 5. An id of a layout the engine does not read:
// XB_MEMO_LAYOUT_UNKNOWN.
int32_t memo_file_step(DataControlBlock *file, int32_t code);

// The block size held in the memo header image in its layout (0 when none was read; 512 for
// a dBASE III file).
uint32_t memo_header_block_size(const DataControlBlock *block);

// ---- Checks and repairs of the free chain (memo_check.cc) ----------------------------------
// The free chain is this layout's own: a memo layout that never reuses blocks has none, and
// its check and rebuild have nothing to do.

class Problems;

// Whether the memo file attached to a data file keeps a free chain: only the engine's own DBT
// layout does (a data file whose id names none gets that layout from MEMO_FILE_XB).
bool memo_has_free_chain(const DataControlBlock *file);

// One bit per block of the attached memo file, header block included.
struct MemoBlockMap {
  uint8_t *bits;
  uint32_t blocks;
};
// A clear map as long as the attached memo file: 8702, 8703, allocation and file codes.
int32_t memo_block_map_create(DataControlBlock *block, MemoBlockMap *map);
void memo_block_map_release(MemoBlockMap *map);
inline bool memo_block_marked(const MemoBlockMap &map, uint32_t b) {
  return b < map.blocks && (map.bits[b / 8] & (1u << (b % 8))) != 0;
}
// Marks block b; false when it was marked before (or lies past the map).
inline bool memo_block_mark(MemoBlockMap *map, uint32_t b) {
  if (b >= map->blocks || memo_block_marked(*map, b)) return false;
  map->bits[b / 8] = static_cast<uint8_t>(map->bits[b / 8] | (1u << (b % 8)));
  return true;
}

// The blocks the live memo starting at block takes, by its data length and what its layout
// keeps beside the data (a block header, or the end mark): memo_get_size's codes.
int32_t memo_run_span(DataControlBlock *file, uint32_t block, uint32_t *blocks);

// Walks the free chain as the file holds it (header read from disk, one link at a time; a
// layout without a chain has nothing to walk):
// each problem (a link of 0, a block met twice, a link into a memo or onto a block of firsts,
// which maps the first block of every memo the records refer to, an end past the file's end)
// goes to problems, and the walk stops at the first. A short header is a problem too.
void memo_check_free_chain(DataControlBlock *file, const MemoBlockMap &firsts,
                           Problems *problems);

struct MemoChainRebuild {
  bool has_chain;   // the layout keeps a free chain
  uint32_t runs;    // runs on the chain written
  uint32_t blocks;  // blocks on them
};
// Writes a new free chain: every block from 1 on that used does not mark is free, in runs as
// long as the gaps, linked in file order, the last to the block past the end of the file;
// then the header with the new head. A layout without a chain gets nothing written (has_chain
// false). File codes.
int32_t memo_rebuild_free_chain(DataControlBlock *file, const MemoBlockMap &used,
                                MemoChainRebuild *out);

// The layout of a memo file on its own, from its name and its first 24 bytes (head): .FPT (in any
// case) is FoxPro's; a .DBT with version 3 in byte 16, or with no block size in bytes 20 to
// 23 (as most dBASE III writers leave it), is dBASE III's; any other has the DBT layout.
MemoLayout memo_layout_of_file(const char *name, const uint8_t *head);

// A memo file's header as its layout keeps it: free_head for the DBT layout's chain,
// next_free for the append-only layouts (0 in the other field).
struct MemoFileHeader {
  MemoLayout layout;
  uint32_t block_size;
  uint32_t free_head;
  uint32_t next_free;
  uint32_t size;  // bytes in the file
};

// xb_memo_file_info: the header of a memo file read by name, the file opened for reading and
// closed again. 38 when shorter than 24 bytes; open codes.
int32_t memo_file_info(const char *name, MemoFileHeader *out);

}  // namespace tavrin
