// The driver's requests by name, as the control channel and the fixtures
// name them: "read-port", "open-device", ...
#ifndef KAVRIMOD_SIM_BENCH_REQUEST_NAMES_H_
#define KAVRIMOD_SIM_BENCH_REQUEST_NAMES_H_

#include <stdint.h>

#include <optional>
#include <string>

namespace kavri::sim {

// The code of the request named `text`: one of the 15 names (words joined by
// '-', as in "get-physical-memory"), or the code itself in decimal or 0x hex
// when it is one of the 15. Nothing for any other text.
std::optional<uint32_t> RequestCode(const std::string& text);

// The name of a request code, or its hex form for a code that is none of
// the 15.
std::string RequestName(uint32_t code);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_BENCH_REQUEST_NAMES_H_
