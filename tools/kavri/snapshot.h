// SPDX-License-Identifier: MIT
// A device snapshot, read through the library's snapshot readers.
#ifndef KAVRIMOD_TOOLS_KAVRI_SNAPSHOT_H_
#define KAVRIMOD_TOOLS_KAVRI_SNAPSHOT_H_

#include <stdint.h>

#include <array>
#include <string>

#include "format.h"
#include "kavrimod.h"

namespace kavri::tool {

using Snapshot = std::array<uint8_t, KAVRI_SNAPSHOT_SIZE>;

// The devices of `snapshot`. A snapshot from a file may break the rules a
// driver keeps; reading it never goes past its 1874 bytes: at most 8 records
// and 32 ports a record are read, and a name or id is read only up to the end
// of its field. Whatever had to be cut is named in the table's warnings.
SnapshotListing ReadSnapshot(const Snapshot& snapshot);

// Takes a snapshot of the driver's table; throws a ToolFailure with the
// library's status when the library refuses.
Snapshot TakeSnapshot();

// Reads a snapshot saved by `kavri list --save`; throws a ToolFailure when
// the file cannot be read or is not exactly 1874 bytes long.
Snapshot LoadSnapshot(const std::string& path);

// Writes the 1874 bytes of `snapshot` to `path`; throws a ToolFailure when it cannot.
void SaveSnapshot(const Snapshot& snapshot, const std::string& path);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_SNAPSHOT_H_
