// SPDX-License-Identifier: MIT
// A device's memory window: a shared-memory object that every process which
// opens the device maps, so what one opener wrote is there for the next.
#ifndef KAVRIMOD_SIM_DRIVER_WINDOW_H_
#define KAVRIMOD_SIM_DRIVER_WINDOW_H_

#include <stdint.h>

#include <string>

#include "driver/unique_fd.h"

namespace kavri::sim {

class Window {
 public:
  // Creates a zero-filled window of `size` bytes (> 0). The object is sized to
  // whole pages so that a mapping of `size` bytes never reaches past its end,
  // and sealed against resizing so that no client can cut it short under the
  // others. Returns an invalid window when the system refuses; `error` then
  // says why.
  static Window Create(const std::string& label, uint32_t size, std::string* error);

  Window() = default;
  bool valid() const { return fd_.valid(); }
  uint32_t size() const { return size_; }

  // A new descriptor of the same object, for handing to a client; invalid
  // when the system refuses.
  UniqueFd Duplicate() const;

 private:
  Window(UniqueFd fd, uint32_t size) : fd_(std::move(fd)), size_(size) {}

  UniqueFd fd_;
  uint32_t size_ = 0;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_WINDOW_H_
