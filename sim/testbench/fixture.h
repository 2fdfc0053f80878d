// SPDX-License-Identifier: MIT
// Device fixtures: a device table to start with, read from a TOML file
// (the format is documented in man kavrimod-sim and sim/README.md).
#ifndef KAVRIMOD_SIM_TESTBENCH_FIXTURE_H_
#define KAVRIMOD_SIM_TESTBENCH_FIXTURE_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "testbench/bench.h"
#include "driver/device_table.h"

namespace kavri::sim {

struct FixtureDevice {
  Registration reg;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> memory;  // offset, initial bytes
  std::vector<CardRule> rules;
};

// Reads the fixture at `path`. Throws std::runtime_error with a one-line
// message naming the file, and the line where the parser has one, for a file
// that cannot be read or parsed, an unknown key, or a value out of range.
std::vector<FixtureDevice> ReadFixture(const std::string& path);

// Registers the devices in order, writes their initial memory and keeps
// their rules. Throws std::runtime_error naming the device for a refusal
// (with the driver's status text) or a rule the bench cannot keep.
void LoadFixture(const std::vector<FixtureDevice>& devices, Driver& driver, TestBench& bench);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_TESTBENCH_FIXTURE_H_
