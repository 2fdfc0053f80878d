// SPDX-License-Identifier: MIT
// kavri: the command-line tool for the cards that the Kavrimod driver serves.
#include <exception>
#include <iostream>

#include "command_line.h"
#include "errors.h"

int main(int argc, char** argv) {
  try {
    kavri::tool::CommandLine command_line;
    return command_line.Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kavri: internal error: " << e.what() << "\n";
    return kavri::tool::kExitSoftware;
  } catch (...) {
    std::cerr << "kavri: internal error\n";
    return kavri::tool::kExitSoftware;
  }
}
