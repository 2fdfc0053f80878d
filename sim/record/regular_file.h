// SPDX-License-Identifier: MIT
// Records are read and written as regular files only: a FIFO, a device or a
// directory named as a record is refused at once, and its open never waits
// (for a FIFO's other end, say), so that neither a request nor a signal can
// be held up by it.
#ifndef KAVRIMOD_SIM_RECORD_REGULAR_FILE_H_
#define KAVRIMOD_SIM_RECORD_REGULAR_FILE_H_

#include <string>

#include "driver/unique_fd.h"

namespace kavri::sim {

// Opens `path` for reading, or for writing (created with mode 0666 less the
// umask, emptied once known to be a regular file). Returns an invalid
// descriptor with the reason in *error ("is a directory", "is not a regular
// file", the system's reason) on failure.
UniqueFd OpenRegularFile(const std::string& path, bool for_writing, std::string* error);

// Writes all of `text` to `fd`; false with errno on failure.
bool WriteAll(int fd, const std::string& text);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_REGULAR_FILE_H_
