// SPDX-License-Identifier: MIT
#include "connection/status.h"

#include <stdio.h>
#include <string.h>

#include "seam/win32.h"

namespace kavri {
namespace {

constexpr const char* kStatusTexts[] = {
#define KAVRI_STATUS_TEXT_(code, name, text) text,
    KAVRI_STATUS_TABLE(KAVRI_STATUS_TEXT_)
#undef KAVRI_STATUS_TEXT_
};
static_assert(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]) == KAVRI_STATUS_COUNT);

// "??? (-2147483648)" is the longest out-of-range text: 17 characters.
constexpr size_t kOutOfRangeTextSize = 18;

}  // namespace

int32_t StatusFromLastError() {
  switch (GetLastError()) {
    // Only ever read after a call that failed: a platform that failed without
    // saying why must not make the failure look like success.
    case ERROR_SUCCESS:
      return KAVRI_STATUS_GENERAL_ERROR;
    case ERROR_FILE_NOT_FOUND:
      return KAVRI_STATUS_DRIVER_NOT_FOUND;
    case ERROR_INVALID_PARAMETER:
      return KAVRI_STATUS_ILLEGAL_CALL;
    case ERROR_IO_PENDING:
      return KAVRI_STATUS_IO_PENDING;
    default:
      return KAVRI_STATUS_GENERAL_ERROR;
  }
}

}  // namespace kavri

extern "C" KAVRI_EXPORT int32_t KAVRI_CALL KavriGetErrorText(int32_t status, char* buffer, uint32_t length) {
  char out_of_range[kavri::kOutOfRangeTextSize];
  const char* text;
  if (status < 0 || status >= KAVRI_STATUS_COUNT) {
    (void)snprintf(out_of_range, sizeof out_of_range, "??? (%d)", static_cast<int>(status));  // fits: at most 17 characters
    text = out_of_range;
  } else {
    text = kavri::kStatusTexts[status];
  }
  size_t n = strlen(text) + 1;
  if (n > length) n = length;
  if (n != 0) {
    memcpy(buffer, text, n - 1);
    buffer[n - 1] = '\0';
  }
  return status == KAVRI_STATUS_SUCCESS ? 0 : 1;
}
