// SPDX-License-Identifier: MIT
#include "record/request_log.h"

#include <cstdio>

#include "driver/driver.h"
#include "driver/time_stamp.h"
#include "kavrimod.h"
#include "transport/message_format.h"

namespace kavri::sim {

namespace {

// The cases are generated from KAVRI_STATUS_TABLE, so a status added to the table needs no edit
// here; two entries with the same code would not compile.
const char* StatusText(int32_t status) {
  switch (status) {
#define KAVRI_STATUS_TEXT_(code, name, text) \
  case code:                                 \
    return text;
    KAVRI_STATUS_TABLE(KAVRI_STATUS_TEXT_)
#undef KAVRI_STATUS_TEXT_
    default:
      return "not a status code";
  }
}

// Cuts text beyond 255 characters: snprintf returns the length it wanted, so a result of 300 is
// taken as 255, the last byte being the terminator. A negative result gives an empty string.
std::string Printf(const char* format, auto... args) {
  char text[256];
  const int n = std::snprintf(text, sizeof text, format, args...);
  return std::string(text, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text - 1));
}

// The planted case comes first because such a failure can have a known code and fitting sizes.
// Whatever passes the code lookup is put down to its sizes, without comparing them.
std::string FailureReason(const HandledRequest& request) {
  if (request.planted) return "planted by the test bench";
  const protocol::RequestShape* shape = Driver::ShapeOf(request.code);
  if (shape == nullptr) return "ERROR_INVALID_FUNCTION: no request has this code";
  return Printf("ERROR_INVALID_PARAMETER: %s takes %u bytes in and %u out", request.name, shape->in_size,
                shape->out_size);
}

}  // namespace

std::string RequestLog::Line(const HandledRequest& request) {
  if (!request.ok) {
    return Printf("failed: pid %u request 0x%08x in %u out %u -> error %u (", request.peer.pid, request.code,
                  request.in_size, request.out_size, request.error) +
           FailureReason(request) + ")";
  }
  // The reply status is read only after failed calls have returned above; Handled keeps the same
  // order with its &&.
  const int32_t status = request.status();
  std::string line = status == KAVRI_STATUS_SUCCESS ? "answered: " : "refused: ";
  if (request.planted) {
    line += Printf("pid %u %s -> %d, planted by the test bench", request.peer.pid, request.name, status);
  } else if (!request.description.empty()) {
    line += request.description;
  } else {
    line += Printf("pid %u %s -> %d", request.peer.pid, request.name, status);
  }
  if (status != KAVRI_STATUS_SUCCESS) line += Printf(" (%s)", StatusText(status));
  return line;
}

void RequestLog::Handled(const HandledRequest& request) {
  if (verbosity_ <= 0) return;
  if (verbosity_ == 1 && request.ok && request.status() == KAVRI_STATUS_SUCCESS) return;
  // The time is that of request.start, not of the moment of logging.
  sink_(TimeStamp(request.start) + " " + Line(request));
}

}  // namespace kavri::sim
