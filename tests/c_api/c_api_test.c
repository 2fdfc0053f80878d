// SPDX-License-Identifier: MIT
/* The public header from C: every export called once through it, against the
 * fake seam before attach (so every driver-bound export answers 1). Built with
 * -std=c11 -pedantic; the test is that it compiles, links and runs. */
#include <stdio.h>
#include <string.h>

#include "kavrimod.h"

// Calls the C interface from plain C in one straight run of main. Each result goes to a helper
// that reports a mismatch on stderr and lets the run go on, so a single run shows every mismatch.
// The mismatches are tallied in one counter, and that counter decides the exit status. The calls
// share a few local buffers, which are given defined contents before they are passed on.
static int failures = 0;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char text[64];
  unsigned char snapshot[KAVRI_SNAPSHOT_SIZE];
  unsigned char bytes[8] = {0};
  uint32_t word = 0;
  int32_t level = 0;
  // A zero ends the port list, so this names the single port 0x300.
  const uint32_t ports[] = {0x300, 0};

  // MakeDeviceSnapshot is expected to fail below, and the getters then read this buffer, so its
  // bytes have to be defined beforehand. Zeros make the device count 0.
  memset(snapshot, 0, sizeof snapshot);
  expect(KavriGetErrorText(KAVRI_STATUS_TIMEOUT, text, sizeof text) == 1 && strcmp(text, "Timeout") == 0,
         "KavriGetErrorText");
  expect(KAVRI_STATUS_COUNT == 22, "22 status codes");

  expect(KavriCheckVersion(KAVRI_LIBRARY_VERSION, text, sizeof text) == KAVRI_STATUS_INTERNAL_ERROR, "CheckVersion");
  expect(KavriMakeDeviceSnapshot(snapshot) == 1, "MakeDeviceSnapshot");
  expect(KavriGetDeviceCount(snapshot) == 0, "GetDeviceCount");
  // With a count of 0 there is no device at index 0, and the getters answer with their marks for
  // that: NULL for text, -1 for the bus, 0xFFFF for the slot, 0 for the open flag and 0xFFFFFFFF
  // for the other numbers.
  expect(KavriGetDeviceName(snapshot, 0) == NULL, "GetDeviceName");
  expect(KavriGetDeviceBus(snapshot, 0) == -1, "GetDeviceBus");
  expect(KavriGetDeviceSlot(snapshot, 0) == 0xFFFF, "GetDeviceSlot");
  expect(KavriGetDeviceIrq(snapshot, 0) == 0xFFFFFFFFu, "GetDeviceIrq");
  expect(KavriGetDeviceMemSize(snapshot, 0) == 0xFFFFFFFFu, "GetDeviceMemSize");
  expect(KavriGetDevicePhysAddr(snapshot, 0) == 0xFFFFFFFFu, "GetDevicePhysAddr");
  expect(KavriGetDevicePortsInUse(snapshot, 0) == 0xFFFFFFFFu, "GetDevicePortsInUse");
  expect(KavriGetDevicePort(snapshot, 0, 0) == 0xFFFFFFFFu, "GetDevicePort");
  expect(KavriGetDeviceId(snapshot, 0) == NULL, "GetDeviceId");
  expect(KavriIsDeviceOpen(snapshot, 0) == 0, "IsDeviceOpen");
  expect(KavriGetDeviceProcessId(snapshot, 0) == 0xFFFFFFFFu, "GetDeviceProcessId");
  expect(KavriGetDeviceLinAddr(snapshot, 0) == 0xFFFFFFFFu, "GetDeviceLinAddr");
  expect(KavriRegisterDevice("c", 0, 16, 0, ports) == 1, "RegisterDevice");
  expect(KavriDiscardDevice("c") == 1, "DiscardDevice");
  expect(KavriRenameDevice("c", "d") == 1, "RenameDevice");
  expect(KavriOpenDevice("c", &word) == 1, "OpenDevice");
  expect(KavriCloseDevice(word) == 1, "CloseDevice");
  expect(KavriControlDevice(word, 1) == 1, "ControlDevice");
  expect(KavriGetPhysMem(word, &word) == 1, "GetPhysMem");
  expect(KavriGetMemSize(word, &word) == 1, "GetMemSize");
  expect(KavriReadPort(word, 0x300, 1, bytes) == 1, "ReadPort");
  expect(KavriWritePort(word, 0x300, 1, bytes) == 1, "WritePort");
  expect(KavriWaitForMemValue(word, 0, 1, bytes, 0) == 1, "WaitForMemValue");
  expect(KavriWaitForMemChange(word, 0, 1, bytes, KAVRI_INFINITE) == 1, "WaitForMemChange");
  expect(KavriTraceFlush() == 1, "TraceFlush");
  expect(KavriTraceGetLevel(&level) == 1, "TraceGetLevel");
  expect(KavriTraceSetLevel(2) == 1, "TraceSetLevel");
  expect(KavriTraceGetData(bytes, sizeof bytes, &word, 0) == 1, "TraceGetData");
  /* The copies need no driver; a length of 0 touches no memory. */
  KavriReadPhysMem(0, 0, bytes, 0);
  KavriWritePhysMem(0, 0, bytes, 0);

  // The count is folded to 0 or 1 because an exit status keeps 8 bits: 256 mismatches returned as
  // they are would read as success.
  return failures == 0 ? 0 : 1;
}
