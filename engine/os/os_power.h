// Power-loss recording, a test seam of the file layer. While it records, the layer notes every
// step that changes what a power loss could leave on the disk, in order: the bytes of each
// write and each size change by inode, each sync of a file's data, each create, link, unlink
// and rename of a name, and each sync of a directory. A test then builds any state a power
// cut at a chosen step may leave: each file as at its last sync plus any subset of its later
// writes, each directory as at its last sync plus some of its later name changes in order.
// Off, it costs each noted step one predictable branch (os_power_recording in os.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

enum class PowerStep : int { kWrite, kSetSize, kSyncFile, kCreate, kLink, kUnlink, kRename,
                             kSyncDir };

struct PowerEvent {
  PowerStep step;
  uint64_t inode = 0;             // write, set-size, sync-file, create, link
  uint64_t offset = 0;            // write: where; set-size: the new size
  std::vector<uint8_t> bytes;     // write
  std::string name, new_name;     // name steps (create without a name: an unnamed file)
};

// Starts recording afresh (the events of an earlier recording are dropped).
void os_power_record_start();
// Stops recording; the events stay until the next start.
void os_power_record_stop();
const std::vector<PowerEvent> &os_power_events();

}  // namespace tavrin
