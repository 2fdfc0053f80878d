// SPDX-License-Identifier: MIT
// A record's device table put back into a driver model, and what replaying
// requests against one needs: calls that complete their grant at the
// recorded address.
#ifndef KAVRIMOD_SIM_RECORD_TABLE_RESTORE_H_
#define KAVRIMOD_SIM_RECORD_TABLE_RESTORE_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <vector>

#include "driver/driver.h"
#include "record/record_format.h"
#include "transport/message_format.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"

namespace kavri::sim {

struct Reply {
  Outcome outcome;
  std::vector<uint8_t> out;
  int32_t status() const { return wire::LoadS32(out.data()); }
};

// Serves one request; a grant is completed at `mapped` (0 when none).
Reply CallDriver(Driver& driver, const Peer& peer, uint32_t code, const std::vector<uint8_t>& in, uint32_t out_size,
                 std::optional<uint32_t> mapped);

// Registers the header's devices again (ports, port values, control
// values), through an opening of process id 0 that no recorded process has.
// With `with_openings` the devices open in the header are opened again for
// their processes, at their addresses: the result maps each recorded handle
// to the new one. Throws std::runtime_error when a device cannot be put back.
std::map<uint32_t, uint32_t> RestoreTable(Driver& driver, const RecordHeader& header, bool with_openings);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_TABLE_RESTORE_H_
