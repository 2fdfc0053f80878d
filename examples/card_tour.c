// SPDX-License-Identifier: MIT
/* card_tour: a client of the C interface, kavrimod.h.
 *
 * Lists the driver's devices, registers and opens a card, copies a block of
 * card memory in and out, waits for a status word that another thread sets,
 * and writes and reads ports; then closes and discards the card. Try it
 * without hardware:
 *
 *   cc card_tour.c $(pkg-config --cflags --libs kavrimod) -pthread -o card_tour_c
 *   kavrimod-sim run -- ./card_tour_c
 *
 * Every function that talks to the driver returns a status: 0 is success,
 * anything else a failure that KavriGetErrorText() names.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <kavrimod.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define STATUS_WORD 0x40u /* where the "card" reports it is ready */
#define READY 0x600DCAFEu

/* READY as the card's memory holds it: low byte first. */
static const uint8_t ready_bytes[4] = {READY & 0xFF, (READY >> 8) & 0xFF, (READY >> 16) & 0xFF, READY >> 24};

/* Prints a failed call's status with the library's text for it. Returns the
 * status, so that a call and its check read as one line. */
static int32_t check(const char* operation, int32_t status) {
  if (status != KAVRI_STATUS_SUCCESS) {
    char text[64];
    KavriGetErrorText(status, text, sizeof text);
    fprintf(stderr, "card_tour: %s: %s (status %d)\n", operation, text, (int)status);
  }
  return status;
}

/* The driver's device table, read through a snapshot: one request copies the
 * whole table into the caller's buffer, and the readers take it apart without
 * talking to the driver. */
static int32_t list_devices(void) {
  static unsigned char snapshot[KAVRI_SNAPSHOT_SIZE];
  const int32_t status = check("snapshot", KavriMakeDeviceSnapshot(snapshot));
  if (status != KAVRI_STATUS_SUCCESS) return status;
  const uint32_t count = KavriGetDeviceCount(snapshot);
  printf("%u device(s) in the table\n", (unsigned)count);
  for (uint32_t i = 0; i < count; i++) {
    printf("  %s: irq %u, phys 0x%08x, %u bytes, %u port(s), %s\n", KavriGetDeviceName(snapshot, i),
           (unsigned)KavriGetDeviceIrq(snapshot, i), (unsigned)KavriGetDevicePhysAddr(snapshot, i),
           (unsigned)KavriGetDeviceMemSize(snapshot, i), (unsigned)KavriGetDevicePortsInUse(snapshot, i),
           KavriIsDeviceOpen(snapshot, i) ? "open" : "not open");
  }
  return KAVRI_STATUS_SUCCESS;
}

/* Stands in for the card: a little later, writes the status word into the
 * memory window, low byte first, as the card would. */
static void* card_side(void* window_base) {
  const struct timespec a_little = {0, 50 * 1000 * 1000};
  nanosleep(&a_little, NULL);
  KavriWritePhysMem((uint32_t)(uintptr_t)window_base, STATUS_WORD, ready_bytes, sizeof ready_bytes);
  return NULL;
}

/* The road with an open card: its memory window, a wait, its ports. */
static int32_t use_card(uint32_t handle) {
  /* The window is mapped into this process; its base is a 32-bit address.
   * Copies in and out of it are plain memory copies, no driver request. */
  uint32_t base, size;
  int32_t status = check("memory window", KavriGetPhysMem(handle, &base));
  if (status == KAVRI_STATUS_SUCCESS) status = check("memory size", KavriGetMemSize(handle, &size));
  if (status != KAVRI_STATUS_SUCCESS) return status;
  printf("window of %u bytes at 0x%08x\n", (unsigned)size, (unsigned)base);

  const char block[] = "a block of card memory";
  char back[sizeof block] = {0};
  KavriWritePhysMem(base, 0x100, block, sizeof block);
  KavriReadPhysMem(base, 0x100, back, sizeof back);
  printf("copied out and back: \"%s\"\n", back);

  /* Polls the status word until its 4 bytes hold READY or 10 seconds pass
   * (then the status is KAVRI_STATUS_TIMEOUT). */
  pthread_t card;
  if (pthread_create(&card, NULL, card_side, (void*)(uintptr_t)base) != 0) {
    fprintf(stderr, "card_tour: cannot start the card's thread\n");
    return KAVRI_STATUS_GENERAL_ERROR;
  }
  status = check("wait for the status word", KavriWaitForMemValue(handle, STATUS_WORD, 4, ready_bytes, 10000));
  pthread_join(card, NULL);
  if (status != KAVRI_STATUS_SUCCESS) return status;
  printf("status word 0x%08x seen\n", READY);

  /* A port access of width 2 at 0x300 covers ports 0x300 and 0x301: the
   * value's low byte goes to 0x300. Values pass as bytes, low byte first. */
  const uint8_t beef[2] = {0xEF, 0xBE};
  uint8_t low = 0, high = 0, both[2] = {0};
  status = check("write port 0x300", KavriWritePort(handle, 0x300, 2, beef));
  if (status == KAVRI_STATUS_SUCCESS) status = check("read port 0x300", KavriReadPort(handle, 0x300, 1, &low));
  if (status == KAVRI_STATUS_SUCCESS) status = check("read port 0x301", KavriReadPort(handle, 0x301, 1, &high));
  if (status == KAVRI_STATUS_SUCCESS) status = check("read ports 0x300-0x301", KavriReadPort(handle, 0x300, 2, both));
  if (status != KAVRI_STATUS_SUCCESS) return status;
  printf("ports 0x300 and 0x301 read 0x%02x 0x%02x; as one 16-bit access 0x%04x\n", low, high,
         (unsigned)(both[0] | both[1] << 8));
  return KAVRI_STATUS_SUCCESS;
}

int main(void) {
  /* The handshake: the driver says who it is and whether it serves this
   * version of the library. */
  char version[KAVRI_VERSION_TEXT_MAX + 1] = {0};
  if (check("version", KavriCheckVersion(KAVRI_LIBRARY_VERSION, version, KAVRI_VERSION_TEXT_MAX))) return 1;
  printf("driver: %s\n", version);

  /* A card: its name, physical memory, interrupt line, and its ports in a
   * list that ends with 0. */
  const uint32_t ports[] = {0x300, 0x301, 0};
  if (check("register", KavriRegisterDevice("tour", 0xD0000, 4096, 5, ports))) return 1;
  int32_t status = list_devices();

  /* Opening gives a handle for the calls that act on the card. */
  uint32_t handle;
  if (status == KAVRI_STATUS_SUCCESS) status = check("open", KavriOpenDevice("tour", &handle));
  if (status == KAVRI_STATUS_SUCCESS) {
    status = use_card(handle);
    if (check("close", KavriCloseDevice(handle)) != KAVRI_STATUS_SUCCESS) status = 1;
  }
  /* A device stays in the driver's table until it is discarded. */
  if (check("discard", KavriDiscardDevice("tour")) != KAVRI_STATUS_SUCCESS) status = 1;
  return status == KAVRI_STATUS_SUCCESS ? 0 : 1;
}
