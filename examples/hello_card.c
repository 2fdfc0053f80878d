// SPDX-License-Identifier: MIT
/* hello_card: the smallest complete client of libkavrimod.
 *
 * Registers a card, opens it, writes a greeting into its memory window and
 * reads it back, then cleans up. Try it without hardware:
 *
 *   cc hello_card.c $(pkg-config --cflags --libs kavrimod) -o hello_card
 *   kavrimod-sim run -- ./hello_card
 */
#include <stdio.h>
#include <string.h>

#include <kavrimod.h>

static int check(const char *operation, int32_t status) {
  if (status != KAVRI_STATUS_SUCCESS) {
    char text[64];
    KavriGetErrorText(status, text, sizeof text);
    fprintf(stderr, "hello_card: %s: %s (status %d)\n", operation, text, (int)status);
  }
  return status;
}

int main(void) {
  char version[KAVRI_VERSION_TEXT_MAX + 1] = {0};
  const uint32_t ports[] = {0x300, 0};
  uint32_t handle, base, size;
  char greeting[] = "hello, card";
  char back[sizeof greeting];
  int32_t status;

  if (check("version", KavriCheckVersion(KAVRI_LIBRARY_VERSION, version, KAVRI_VERSION_TEXT_MAX))) return 1;
  printf("driver: %s\n", version);
  if (check("register", KavriRegisterDevice("hello", 0xD0000, 4096, 5, ports))) return 1;
  status = check("open", KavriOpenDevice("hello", &handle));
  if (status == 0) {
    status = check("memory window", KavriGetPhysMem(handle, &base));
    if (status == 0) status = check("memory size", KavriGetMemSize(handle, &size));
    if (status == 0 && size >= sizeof greeting) {
      KavriWritePhysMem(base, 0, greeting, sizeof greeting);
      KavriReadPhysMem(base, 0, back, sizeof back);
      printf("card memory says: %s\n", back);
      if (memcmp(back, greeting, sizeof greeting) != 0) status = 1;
    }
    check("close", KavriCloseDevice(handle));
  }
  check("discard", KavriDiscardDevice("hello"));
  return status == 0 ? 0 : 1;
}
