// SPDX-License-Identifier: MIT
// The driver's trace: level, flush and data.
#include <stdint.h>
#include <string.h>

#include "connection/connection.h"
#include "kavrimod.h"
#include "protocol/wire_format.h"

namespace kavri {
namespace {

// Flush and get level send level 0; the driver ignores the word for them.
int32_t SendTraceControl(uint32_t operation, int32_t level, int32_t* reply_level) {
  uint8_t in[kTraceControl.in_size];
  uint8_t out[kTraceControl.out_size] = {};
  wire::Store32(in + protocol::TraceControlIn::kOperation.offset, operation);
  wire::Store32(in + protocol::TraceControlIn::kLevel.offset, static_cast<uint32_t>(level));
  const int32_t result = SendRequest(kTraceControl, in, out);
  if (result == KAVRI_STATUS_SUCCESS && reply_level != nullptr)
    *reply_level = wire::LoadS32(out + protocol::TraceControlOut::kLevel.offset);
  return result;
}

}  // namespace
}  // namespace kavri

extern "C" {

KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceFlush(void) {
  if (int32_t status = kavri::ConnectionStatus(); status != 0) return status;
  return kavri::SendTraceControl(kavri::protocol::kTraceFlush, 0, nullptr);
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceGetLevel(int32_t* level) {
  if (int32_t status = kavri::ConnectionStatus(); status != 0) return status;
  return kavri::SendTraceControl(kavri::protocol::kTraceGetLevel, 0, level);
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceSetLevel(int32_t level) {
  if (int32_t status = kavri::ConnectionStatus(); status != 0) return status;
  return kavri::SendTraceControl(kavri::protocol::kTraceSetLevel, level, nullptr);
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceGetData(void* buffer, uint32_t count, uint32_t* delivered, int32_t flag) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  const uint32_t asked = count < KAVRI_TRACE_CHUNK_MAX ? count : KAVRI_TRACE_CHUNK_MAX;
  uint8_t in[kTraceGetData.in_size];
  uint8_t out[kTraceGetData.out_size] = {};
  wire::Store32(in + protocol::TraceGetDataIn::kPeek.offset, flag != 0 ? 1u : 0u);
  wire::Store32(in + protocol::TraceGetDataIn::kCount.offset, asked);
  const int32_t result = SendRequest(kTraceGetData, in, out);
  if (result != KAVRI_STATUS_SUCCESS) return result;
  // A driver that reports more than was asked is never believed: the caller
  // gets at most the count asked, and is told exactly what was written.
  uint32_t n = wire::Load32(out + protocol::TraceGetDataOut::kCount.offset);
  if (n > asked) n = asked;
  if (n != 0) memcpy(buffer, out + protocol::TraceGetDataOut::kData.offset, n);
  *delivered = n;
  return KAVRI_STATUS_SUCCESS;
}

}  // extern "C"
