/*
 * kavrimod.h: the Kavrimod client library.
 *
 * A client program manages add-in card devices served by the Kavrimod
 * driver through the 34 functions declared here.
 *
 * Conventions:
 *  1. Every function that can fail returns a status code: 0 is success,
 *     1 to 21 are the failures listed below (KAVRI_STATUS_...). A driver may
 *     answer with a code outside 0 to 21; it is passed on unchanged and
 *     KavriGetErrorText gives it the text "??? (N)".
 *  2. Before the library has connected to the driver (or when connecting
 *     failed), every driver-bound function returns the stored connection
 *     status before it looks at any argument: 1 before the connection was
 *     attempted, 10 when the driver is not there, 11 when the shared section
 *     could not be set up.
 *  3. A function that talks to the driver writes caller memory only when it
 *     returns 0. KavriCheckVersion is the one exception: it also delivers the
 *     version text with status 9.
 *  4. Pointer arguments are not tested for null. The port list of
 *     KavriRegisterDevice may be null. A caller passes buffers of the sizes
 *     each function states.
 *  5. Sixteen functions never talk to the driver and work without one:
 *     KavriGetErrorText, the thirteen snapshot readers, KavriReadPhysMem and
 *     KavriWritePhysMem.
 *  6. The library takes no lock, allocates nothing and logs nothing; any
 *     number of threads may call any function at once.
 */
#ifndef KAVRIMOD_H_
#define KAVRIMOD_H_

#include <stdint.h>

#if defined(_WIN32)
#if defined(KAVRIMOD_BUILDING)
#define KAVRI_EXPORT __declspec(dllexport)
#else
#define KAVRI_EXPORT __declspec(dllimport)
#endif
#define KAVRI_CALL __stdcall
#else
#if defined(KAVRIMOD_BUILDING)
#define KAVRI_EXPORT __attribute__((visibility("default")))
#else
#define KAVRI_EXPORT
#endif
#define KAVRI_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library version sent to the driver, and the range of client versions
 * that KavriCheckVersion accepts (both ends included). */
#define KAVRI_LIBRARY_VERSION 512u
#define KAVRI_CLIENT_VERSION_MIN 256u
#define KAVRI_CLIENT_VERSION_MAX 512u

/* Status codes: KAVRI_STATUS_TABLE(X) expands X(code, NAME, "text") once per
 * code, so the codes, their count and their texts come from one place. */
#define KAVRI_STATUS_TABLE(X)                              \
  X(0, SUCCESS, "")                                        \
  X(1, INTERNAL_ERROR, "Internal error")                   \
  X(2, GENERAL_ERROR, "General error")                     \
  X(3, TIMEOUT, "Timeout")                                 \
  X(4, IO_PENDING, "I/O is pending")                       \
  X(5, IO_CANCELLED, "I/O cancelled")                      \
  X(6, ILLEGAL_CALL, "Illegal call")                       \
  X(7, NOT_SUPPORTED, "Not supported")                     \
  X(8, VERSION_ERROR, "Version error")                     \
  X(9, DRIVER_VERSION_ERROR, "Driver version error")       \
  X(10, DRIVER_NOT_FOUND, "Driver not found")              \
  X(11, NOT_ENOUGH_MEMORY, "Not enough memory")            \
  X(12, TOO_MANY_DEVICES, "Too many devices")              \
  X(13, UNKNOWN_DEVICE, "Unknown device")                  \
  X(14, DEVICE_ALREADY_EXISTS, "Device already exists")    \
  X(15, DEVICE_ACCESS_ERROR, "Device access error")        \
  X(16, RESOURCE_ALREADY_REGISTERED, "Resource already registered") \
  X(17, RESOURCE_CONFLICT, "Resource conflict")            \
  X(18, RESOURCE_ACCESS_ERROR, "Resource access error")    \
  X(19, PHYSICAL_MEMORY_OVERRUN, "Physical memory overrun") \
  X(20, TOO_MANY_PORTS, "Too many ports")                  \
  X(21, UNKNOWN_RESOURCE, "Unknown resource")

enum {
#define KAVRI_STATUS_ENUM_(code, name, text) KAVRI_STATUS_##name = (code),
  KAVRI_STATUS_TABLE(KAVRI_STATUS_ENUM_)
#undef KAVRI_STATUS_ENUM_
  KAVRI_STATUS_COUNT /* 22: codes 0 to 21 */
};

/* Wait without a time-out (KavriWaitForMemValue, KavriWaitForMemChange). */
#define KAVRI_INFINITE 0xFFFFFFFFu

/* Device snapshot layout. A snapshot is a caller-owned buffer of
 * KAVRI_SNAPSHOT_SIZE bytes: a 16-bit count at offset 0 and 8 device records
 * of KAVRI_RECORD_SIZE bytes from offset 2. All fields are little-endian and
 * byte-packed, so most lie at odd offsets. */
#define KAVRI_MAX_DEVICES 8u
#define KAVRI_MAX_PORTS 32u
#define KAVRI_NAME_FIELD_SIZE 9u /* at most 8 characters and a zero byte */
#define KAVRI_ID_FIELD_SIZE 65u
#define KAVRI_RECORD_SIZE 234u
#define KAVRI_SNAPSHOT_SIZE 1874u
#define KAVRI_SNAPSHOT_COUNT_OFFSET 0u
#define KAVRI_SNAPSHOT_RECORDS_OFFSET 2u
/* Field offsets within a device record. */
#define KAVRI_RECORD_NAME_OFFSET 0u
#define KAVRI_RECORD_BUS_OFFSET 9u
#define KAVRI_RECORD_SLOT_OFFSET 13u
#define KAVRI_RECORD_IRQ_OFFSET 15u
#define KAVRI_RECORD_MEM_SIZE_OFFSET 17u
#define KAVRI_RECORD_PHYS_ADDR_OFFSET 21u
#define KAVRI_RECORD_PORTS_IN_USE_OFFSET 25u
#define KAVRI_RECORD_PORTS_OFFSET 29u
#define KAVRI_RECORD_ID_OFFSET 157u
#define KAVRI_RECORD_OPEN_FLAG_OFFSET 222u
#define KAVRI_RECORD_PROCESS_ID_OFFSET 226u
#define KAVRI_RECORD_LIN_ADDR_OFFSET 230u
/* The trace data that one KavriTraceGetData call can deliver. */
#define KAVRI_TRACE_CHUNK_MAX 1024u
/* The longest version text that KavriCheckVersion delivers. */
#define KAVRI_VERSION_TEXT_MAX 256u

/* ---- Status texts and version ------------------------------------------ */

/* Writes the text of `status` into `buffer`, cut to at most length - 1
 * characters and always followed by a zero byte; a length of 0 writes
 * nothing. Codes outside 0 to 21 get "??? (N)". Returns 0 for status 0 and 1
 * for every other code. Works without a driver. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriGetErrorText(int32_t status, char *buffer, uint32_t length);

/* Asks the driver whether it accepts this library, and judges the client's
 * version itself. With status 0, 8 or 9 the driver's version text is copied
 * into `text` (at most min(length, 256) bytes; zero-terminated only when
 * shorter). \returns 0, or 8 when the driver accepts the library but
 * client_version lies outside 256 to 512, or 9 when the driver refuses the
 * library, or another status of the request. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriCheckVersion(uint32_t client_version, char *text, uint32_t length);

/* ---- Device snapshot ---------------------------------------------------- */

/* Copies the driver's device table into `snapshot` (KAVRI_SNAPSHOT_SIZE
 * bytes), only when it returns 0; a failed call leaves the buffer as it was. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriMakeDeviceSnapshot(void *snapshot);

/* The readers of a snapshot. They never talk to the driver and write
 * nothing. A device index passes when it is below the count (and below 8);
 * a port index when it is below the record's ports in use (and below 32).
 * On a failed test each returns its failure value: NULL for the name and id,
 * 0xFFFF for the slot, 0 for the open flag, 0xFFFFFFFF for the others. The
 * process id and linear address also fail while the device is not open.
 * The name and id pointers point into the caller's snapshot itself. */
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceCount(const void *snapshot);
KAVRI_EXPORT const char *KAVRI_CALL KavriGetDeviceName(const void *snapshot, uint32_t device);
KAVRI_EXPORT int32_t KAVRI_CALL KavriGetDeviceBus(const void *snapshot, uint32_t device);
KAVRI_EXPORT uint16_t KAVRI_CALL KavriGetDeviceSlot(const void *snapshot, uint32_t device);
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceIrq(const void *snapshot, uint32_t device);
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceMemSize(const void *snapshot, uint32_t device);
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDevicePhysAddr(const void *snapshot, uint32_t device);
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDevicePortsInUse(const void *snapshot, uint32_t device);
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDevicePort(const void *snapshot, uint32_t device, uint32_t port);
KAVRI_EXPORT const char *KAVRI_CALL KavriGetDeviceId(const void *snapshot, uint32_t device);
KAVRI_EXPORT int32_t KAVRI_CALL KavriIsDeviceOpen(const void *snapshot, uint32_t device);
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceProcessId(const void *snapshot, uint32_t device);
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceLinAddr(const void *snapshot, uint32_t device);

/* ---- Registration ------------------------------------------------------- */

/* Registers a device. Names travel as their first 8 characters: no byte
 * past the 8th is read, so a name of 8 needs no ending zero. `ports` is
 * null or a list of port numbers ended by 0. \returns 20 for more than 32
 * ports, without a request; otherwise the driver's status. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriRegisterDevice(const char *name, uint32_t phys_addr, uint32_t mem_size,
                                                    uint16_t irq, const uint32_t *ports);
KAVRI_EXPORT int32_t KAVRI_CALL KavriDiscardDevice(const char *name);
KAVRI_EXPORT int32_t KAVRI_CALL KavriRenameDevice(const char *name, const char *new_name);

/* ---- Opening and control ------------------------------------------------ */

/* Opens the named device for the calling process; *handle is written only
 * when it returns 0. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriOpenDevice(const char *name, uint32_t *handle);
KAVRI_EXPORT int32_t KAVRI_CALL KavriCloseDevice(uint32_t handle);
KAVRI_EXPORT int32_t KAVRI_CALL KavriControlDevice(uint32_t handle, int32_t value);

/* ---- Card memory -------------------------------------------------------- */

/* The memory window of an open device: its base address in this process and
 * its size. The output is written only when the function returns 0. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriGetPhysMem(uint32_t handle, uint32_t *base);
KAVRI_EXPORT int32_t KAVRI_CALL KavriGetMemSize(uint32_t handle, uint32_t *size);

/* Copy `length` bytes out of or into card memory at base + offset, as whole
 * 32-bit words in ascending order and then the last 1 to 3 bytes one at a
 * time. REQUIRES: base came from KavriGetPhysMem and offset + length lies
 * within the window; nothing is checked. */
KAVRI_EXPORT void KAVRI_CALL KavriReadPhysMem(uint32_t base, uint32_t offset, void *dest, uint32_t length);
KAVRI_EXPORT void KAVRI_CALL KavriWritePhysMem(uint32_t base, uint32_t offset, const void *src, uint32_t length);

/* ---- Ports -------------------------------------------------------------- */

/* One port access of `width` bytes (1, 2 or 4) through the driver.
 * \returns 6 for any other width, without a request. KavriReadPort writes
 * exactly `width` bytes to `dest`, only when it returns 0. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriReadPort(uint32_t handle, uint16_t port, uint32_t width, void *dest);
KAVRI_EXPORT int32_t KAVRI_CALL KavriWritePort(uint32_t handle, uint16_t port, uint32_t width, const void *src);

/* ---- Waits on card memory ----------------------------------------------- */

/* Polls `length` bytes (0 to 4) of the device's window at `offset` until they
 * equal (Value) or differ from (Change) the caller's `reference`, or until
 * `timeout_ms` elapses (KAVRI_INFINITE: never). \returns 0 when the
 * condition held, 3 on time-out, 6 for a length outside 0 to 4, 19 when
 * offset + length is not less than the window size, 2 when the wait's event
 * or thread cannot be created, or the status of the window requests. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriWaitForMemValue(uint32_t handle, uint32_t offset, int32_t length,
                                                     const void *reference, uint32_t timeout_ms);
KAVRI_EXPORT int32_t KAVRI_CALL KavriWaitForMemChange(uint32_t handle, uint32_t offset, int32_t length,
                                                      const void *reference, uint32_t timeout_ms);

/* ---- Driver trace ------------------------------------------------------- */

KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceFlush(void);
/* *level is written only when it returns 0. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceGetLevel(int32_t *level);
KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceSetLevel(int32_t level);
/* Fetches at most min(count, 1024) bytes of trace data, oldest first. The
 * data and *delivered are written only when it returns 0. Any non-zero flag
 * is sent as 1. */
KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceGetData(void *buffer, uint32_t count, uint32_t *delivered, int32_t flag);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIMOD_H_ */
