// SPDX-License-Identifier: MIT
#include "control_client/process_command_line.h"

#include <fstream>
#include <iterator>

namespace kavri::sim {

// Turns the zero-ended arguments in /proc into one line, dropping trailing zeros before inner ones
// become spaces: ls, zero, -l, zero gives "ls -l".
std::string ProcessCommand(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

}  // namespace kavri::sim
