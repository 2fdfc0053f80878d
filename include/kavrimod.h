/* SPDX-License-Identifier: MIT */
/**
 * \file kavrimod.h
 * \brief The Kavrimod client library: the functions through which a client
 * program manages add-in card devices served by the Kavrimod driver.
 *
 * The conventions that every function keeps are those of \ref kavrimod;
 * each group of functions has a page of its own.
 */

/**
 * \defgroup kavrimod Kavrimod client library
 * \brief Conventions of the functions of kavrimod.h, and their groups.
 *
 * A client program manages add-in card devices served by the Kavrimod driver
 * through the functions declared in `<kavrimod.h>` and linked from
 * `libkavrimod.so` (`pkg-config --cflags --libs kavrimod`, or CMake's
 * `find_package(kavrimod)` and `kavrimod::kavrimod`). Each driver operation
 * is one fixed-size control request; on Linux the driver is played by
 * `kavrimod-sim` (kavrimod-sim(1)).
 *
 * Conventions:
 *
 *  1. Every function that can fail returns a status code: 0 is success, 1 to
 *     21 are the failures of KAVRI_STATUS_TABLE (KAVRI_STATUS_...). A
 *     driver may answer with a code outside 0 to 21; it is passed on
 *     unchanged, and KavriGetErrorText() gives it the text "??? (N)".
 *  2. The connection gate. The library connects to the driver once, when it
 *     is loaded (on Linux from the shared library's constructor, through the
 *     endpoint `kavrimod` of the device directory: `$KAVRIMOD_DEVICE_DIR`,
 *     else `$XDG_RUNTIME_DIR/kavrimod`, else `/tmp/kavrimod-<uid>`). The
 *     outcome is kept for the life of the process: a driver started later is
 *     not seen by a process that loaded the library before. While that
 *     outcome is not 0, each of the 18 driver-bound functions returns it
 *     before it looks at any argument, sends nothing and writes nothing:
 *     - KAVRI_STATUS_INTERNAL_ERROR before the library has tried to
 *       connect (a call that comes before the library's load notification);
 *     - when the driver could not be opened, the platform error mapped as in
 *       convention 3: on Linux KAVRI_STATUS_DRIVER_NOT_FOUND when no driver
 *       serves (no device directory, no endpoint in it, or nobody listening
 *       there), and KAVRI_STATUS_GENERAL_ERROR for the other reasons (among
 *       them a device directory that belongs to another user or that group
 *       or others may write to, a driver process of another user, an
 *       endpoint path too long for a socket address);
 *     - KAVRI_STATUS_NOT_ENOUGH_MEMORY when the driver was opened but the
 *       library's shared section could not be set up.
 *  3. A failed request. When the platform call that carries a request fails
 *     (rather than the driver answering it), the function returns the
 *     platform error mapped to a status, reads no reply and writes nothing:
 *     ERROR_FILE_NOT_FOUND gives KAVRI_STATUS_DRIVER_NOT_FOUND,
 *     ERROR_INVALID_PARAMETER KAVRI_STATUS_ILLEGAL_CALL, ERROR_IO_PENDING
 *     KAVRI_STATUS_IO_PENDING, and every other error KAVRI_STATUS_GENERAL_ERROR.
 *     On Linux that is 2 when the driver has gone (and for every later
 *     request at once, even when a new driver serves the same directory),
 *     when it broke the protocol, when it does not know the request, or when
 *     the calling thread cannot connect to it; and 6 when the driver refuses
 *     the request's sizes. The connection stays usable after any other
 *     failure.
 *  4. Outputs. A function that talks to the driver writes caller memory only
 *     when it returns 0; a failed call leaves every output as it was.
 *     KavriCheckVersion() is the one exception: it also delivers the driver's
 *     version text with the statuses 8 and 9.
 *  5. Pointer arguments are not tested for null. The port list of
 *     KavriRegisterDevice() may be null, and a buffer whose length argument
 *     is 0 is not used. A caller passes buffers of the sizes each function
 *     states.
 *  6. Sixteen functions never talk to the driver and work without one:
 *     KavriGetErrorText(), the thirteen snapshot readers, KavriReadPhysMem()
 *     and KavriWritePhysMem(). The other 18 are driver-bound.
 *  7. Threads, locks and memory. Any number of threads may call any function
 *     at once; each call runs on the calling thread, and a wait on card
 *     memory starts one watchdog thread of its own. The core of the library
 *     (everything behind these functions down to the functions of the Win32
 *     seam it uses) takes no lock, allocates nothing and logs nothing. The
 *     platform layer beneath it takes locks and allocates where its own
 *     documentation says (for `libkavrimod.so`, the Linux layer's README).
 *  8. Unloading. When the library unloads (dlclose, or the end of the
 *     process) it tells the driver that the process has gone, which ends the
 *     process's openings; it closes no device itself.
 *
 * The driver's own refusals listed for each function are those of the
 * Kavrimod driver as kavrimod-sim(1) gives them.
 */

#ifndef KAVRIMOD_H_
#define KAVRIMOD_H_

#include <stdint.h>

/**
 * \def KAVRI_EXPORT
 * \brief Marks a function of the library's interface: exported while the
 * library itself is built (`KAVRIMOD_BUILDING`), imported by its clients.
 */
/**
 * \def KAVRI_CALL
 * \brief The calling convention of every function: `__stdcall` on Windows,
 * the platform's own everywhere else.
 */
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
/* The calling convention of the native 32-bit target, kept wherever the
 * library is built for 32-bit x86, so that a mismatch shows on every host. */
#if defined(__i386__)
#define KAVRI_CALL __attribute__((stdcall))
#else
#define KAVRI_CALL
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \defgroup kavrimod_status Status codes, texts and version
 * \ingroup kavrimod
 * \brief The status codes and their texts, and the version handshake
 * with the driver.
 *
 * Declared in `<kavrimod.h>`; the numbered conventions are those of
 * kavrimod(3).
 * @{
 */

/** The library version sent to the driver by KavriCheckVersion(). */
#define KAVRI_LIBRARY_VERSION 512u
/** The lowest client version that KavriCheckVersion() accepts. */
#define KAVRI_CLIENT_VERSION_MIN 256u
/** The highest client version that KavriCheckVersion() accepts. */
#define KAVRI_CLIENT_VERSION_MAX 512u

/**
 * \brief The status codes: code, name (after `KAVRI_STATUS_`) and text.
 * \hideinitializer
 *
 * KAVRI_STATUS_TABLE(X) expands X(code, NAME, "text") once per code, so the
 * codes, their count and their texts come from this one place. Each NAME
 * gives the constant KAVRI_STATUS_NAME (KAVRI_STATUS_SUCCESS to
 * KAVRI_STATUS_UNKNOWN_RESOURCE); the texts are what KavriGetErrorText()
 * delivers:
 *
 * \snippet kavrimod.h status table
 */
/* [status table] */
#define KAVRI_STATUS_TABLE(X)                                       \
  X(0, SUCCESS, "")                                                 \
  X(1, INTERNAL_ERROR, "Internal error")                            \
  X(2, GENERAL_ERROR, "General error")                              \
  X(3, TIMEOUT, "Timeout")                                          \
  X(4, IO_PENDING, "I/O is pending")                                \
  X(5, IO_CANCELLED, "I/O cancelled")                               \
  X(6, ILLEGAL_CALL, "Illegal call")                                \
  X(7, NOT_SUPPORTED, "Not supported")                              \
  X(8, VERSION_ERROR, "Version error")                              \
  X(9, DRIVER_VERSION_ERROR, "Driver version error")                \
  X(10, DRIVER_NOT_FOUND, "Driver not found")                       \
  X(11, NOT_ENOUGH_MEMORY, "Not enough memory")                     \
  X(12, TOO_MANY_DEVICES, "Too many devices")                       \
  X(13, UNKNOWN_DEVICE, "Unknown device")                           \
  X(14, DEVICE_ALREADY_EXISTS, "Device already exists")             \
  X(15, DEVICE_ACCESS_ERROR, "Device access error")                 \
  X(16, RESOURCE_ALREADY_REGISTERED, "Resource already registered") \
  X(17, RESOURCE_CONFLICT, "Resource conflict")                     \
  X(18, RESOURCE_ACCESS_ERROR, "Resource access error")             \
  X(19, PHYSICAL_MEMORY_OVERRUN, "Physical memory overrun")         \
  X(20, TOO_MANY_PORTS, "Too many ports")                           \
  X(21, UNKNOWN_RESOURCE, "Unknown resource")
/* [status table] */

/** The status codes of KAVRI_STATUS_TABLE as constants, and their count. */
enum {
#define KAVRI_STATUS_ENUM_(code, name, text) KAVRI_STATUS_##name = (code),
  KAVRI_STATUS_TABLE(KAVRI_STATUS_ENUM_)
#undef KAVRI_STATUS_ENUM_
  KAVRI_STATUS_COUNT /**< 22: the codes 0 to 21 */
};

/** The longest version text that KavriCheckVersion() delivers, in bytes. */
#define KAVRI_VERSION_TEXT_MAX 256u

/**
 * \brief Writes the text of a status code.
 *
 * The text (KAVRI_STATUS_TABLE; "??? (N)", N in decimal, for a code outside
 * 0 to 21) is cut to at most `length - 1` characters and always followed by a
 * zero byte; no byte behind that zero is written. Works without a driver.
 *
 * \param status any status code.
 * \param buffer receives the text; at least `length` bytes. Not used when
 *        `length` is 0.
 * \param length the size of `buffer`; 0 writes nothing. 18 bytes hold every
 *        text of a code outside 0 to 21, and 28 every text of the table.
 * \retval 0 `status` is 0 (the text is empty).
 * \retval 1 `status` is any other code.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriGetErrorText(int32_t status, char *buffer, uint32_t length);

/**
 * \brief Asks the driver whether it accepts this library, and judges the
 * client's version.
 *
 * Sends #KAVRI_LIBRARY_VERSION to the driver, whatever `client_version` is.
 * When the driver accepts it (0) or refuses it (9), its version text is
 * copied into `text`: min(length, #KAVRI_VERSION_TEXT_MAX) bytes, the text
 * and zero bytes behind it, zero-terminated only when the text is shorter.
 * Only then, and only when the driver accepted, is `client_version` judged.
 *
 * \param client_version the version the client was written for; accepted
 *        from #KAVRI_CLIENT_VERSION_MIN to #KAVRI_CLIENT_VERSION_MAX.
 * \param text receives the driver's version text; at least
 *        min(length, 256) bytes. Not used when `length` is 0.
 * \param length the size of `text`.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3; `text` is not written), any other status of the
 *          driver unchanged (`text` is not written), or:
 * \retval KAVRI_STATUS_SUCCESS the driver accepts the library and
 *         `client_version` lies within 256 to 512; `text` is written.
 * \retval KAVRI_STATUS_VERSION_ERROR the driver accepts the library but
 *         `client_version` lies outside 256 to 512; `text` is written.
 * \retval KAVRI_STATUS_DRIVER_VERSION_ERROR the driver refuses the library's
 *         version (kavrimod-sim accepts 512 alone); `text` is written.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriCheckVersion(uint32_t client_version, char *text, uint32_t length);

/** @} */

/**
 * \defgroup kavrimod_snapshot Device snapshot
 * \ingroup kavrimod
 * \brief A copy of the driver's device table, and its thirteen readers.
 *
 * A snapshot is a caller-owned buffer of #KAVRI_SNAPSHOT_SIZE bytes: a 16-bit
 * count at offset 0 and #KAVRI_MAX_DEVICES device records of
 * #KAVRI_RECORD_SIZE bytes from offset 2. All fields are little-endian and
 * byte-packed, so most lie at odd offsets.
 *
 * The readers never talk to the driver and write nothing. A device index
 * passes when it is below the count and below 8; a port index when it is
 * below the record's ports in use and below 32. Whatever the buffer holds,
 * a reader touches no byte outside its #KAVRI_SNAPSHOT_SIZE bytes. On a
 * failed test each returns its failure value: NULL for the name and id,
 * 0xFFFF for the slot, 0 for the open flag, 0xFFFFFFFF (-1 for the bus) for
 * the others. REQUIRES for every reader: `snapshot` points to
 * #KAVRI_SNAPSHOT_SIZE readable bytes.
 *
 * Declared in `<kavrimod.h>`; the numbered conventions are those of
 * kavrimod(3).
 * @{
 */

/** The number of device records in a snapshot. */
#define KAVRI_MAX_DEVICES 8u
/** The number of port fields in a device record. */
#define KAVRI_MAX_PORTS 32u
/** The size of the name field: at most 8 characters and a zero byte. */
#define KAVRI_NAME_FIELD_SIZE 9u
/** The size of the id field. */
#define KAVRI_ID_FIELD_SIZE 65u
/** The size of a device record. */
#define KAVRI_RECORD_SIZE 234u
/** The size of a snapshot: the count and 8 records. */
#define KAVRI_SNAPSHOT_SIZE 1874u
/** Where the 16-bit device count lies in a snapshot. */
#define KAVRI_SNAPSHOT_COUNT_OFFSET 0u
/** Where the first device record begins in a snapshot. */
#define KAVRI_SNAPSHOT_RECORDS_OFFSET 2u
/** Record field: the device name (9 bytes). */
#define KAVRI_RECORD_NAME_OFFSET 0u
/** Record field: the bus number (32 bits). */
#define KAVRI_RECORD_BUS_OFFSET 9u
/** Record field: the slot number (16 bits). */
#define KAVRI_RECORD_SLOT_OFFSET 13u
/** Record field: the interrupt line (16 bits). */
#define KAVRI_RECORD_IRQ_OFFSET 15u
/** Record field: the memory size in bytes (32 bits). */
#define KAVRI_RECORD_MEM_SIZE_OFFSET 17u
/** Record field: the physical memory address (32 bits). */
#define KAVRI_RECORD_PHYS_ADDR_OFFSET 21u
/** Record field: the number of ports in use (32 bits). */
#define KAVRI_RECORD_PORTS_IN_USE_OFFSET 25u
/** Record field: 32 port numbers (32 bits each). */
#define KAVRI_RECORD_PORTS_OFFSET 29u
/** Record field: the device id text (65 bytes). */
#define KAVRI_RECORD_ID_OFFSET 157u
/** Record field: the open flag (32 bits). */
#define KAVRI_RECORD_OPEN_FLAG_OFFSET 222u
/** Record field: the process that has the device open (32 bits). */
#define KAVRI_RECORD_PROCESS_ID_OFFSET 226u
/** Record field: the window's address in that process (32 bits). */
#define KAVRI_RECORD_LIN_ADDR_OFFSET 230u

/**
 * \brief Copies the driver's device table into a snapshot.
 *
 * On success all #KAVRI_SNAPSHOT_SIZE bytes are written, whatever the count;
 * a failed call leaves the buffer as it was, so an earlier snapshot in it
 * stays readable. The name and id pointers that readers returned point into
 * the buffer, so they show the new snapshot's bytes.
 *
 * \param snapshot receives the snapshot; #KAVRI_SNAPSHOT_SIZE bytes.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any status of the driver unchanged (kavrimod-sim
 *          refuses no snapshot), or:
 * \retval KAVRI_STATUS_SUCCESS the snapshot is written.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriMakeDeviceSnapshot(void *snapshot);

/**
 * \brief The number of devices in a snapshot.
 * \param snapshot a snapshot.
 * \returns the 16-bit count as the snapshot holds it; not bounded by 8.
 */
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceCount(const void *snapshot);

/**
 * \brief A device's name.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns a pointer to the record's 9-byte name field inside `snapshot`
 *          (at most 8 characters and a zero byte, as the driver fills it),
 *          or NULL when the index fails.
 */
KAVRI_EXPORT const char *KAVRI_CALL KavriGetDeviceName(const void *snapshot, uint32_t device);

/**
 * \brief A device's bus number.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns the bus number (0 for a device registered through
 *          KavriRegisterDevice()), or -1 when the index fails.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriGetDeviceBus(const void *snapshot, uint32_t device);

/**
 * \brief A device's slot number.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns the slot number, or 0xFFFF when the index fails. A device
 *          registered through KavriRegisterDevice() has slot 0xFFFF too.
 */
KAVRI_EXPORT uint16_t KAVRI_CALL KavriGetDeviceSlot(const void *snapshot, uint32_t device);

/**
 * \brief A device's interrupt line.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns the 16-bit interrupt line, or 0xFFFFFFFF when the index fails.
 */
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceIrq(const void *snapshot, uint32_t device);

/**
 * \brief A device's memory size.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns the memory size in bytes, or 0xFFFFFFFF when the index fails.
 */
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceMemSize(const void *snapshot, uint32_t device);

/**
 * \brief A device's physical memory address.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns the physical address, or 0xFFFFFFFF when the index fails.
 */
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDevicePhysAddr(const void *snapshot, uint32_t device);

/**
 * \brief The number of ports a device has registered.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns the record's ports in use, as it holds them, or 0xFFFFFFFF when
 *          the index fails.
 */
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDevicePortsInUse(const void *snapshot, uint32_t device);

/**
 * \brief One of a device's ports.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \param port the port index: below the ports in use and below 32.
 * \returns the port number, or 0xFFFFFFFF when either index fails.
 */
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDevicePort(const void *snapshot, uint32_t device, uint32_t port);

/**
 * \brief A device's id text.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns a pointer to the record's 65-byte id field inside `snapshot`
 *          (empty for a device registered through KavriRegisterDevice()),
 *          or NULL when the index fails.
 */
KAVRI_EXPORT const char *KAVRI_CALL KavriGetDeviceId(const void *snapshot, uint32_t device);

/**
 * \brief Whether a device is open.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns the record's open flag (kavrimod-sim: 1 for an open device, 0
 *          for a closed one and while its window is being mapped), or 0 when
 *          the index fails.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriIsDeviceOpen(const void *snapshot, uint32_t device);

/**
 * \brief The process that has a device open.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns the process id, or 0xFFFFFFFF when the index fails or the
 *          device's open flag is 0.
 */
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceProcessId(const void *snapshot, uint32_t device);

/**
 * \brief Where an open device's memory window lies in the process that has
 * it open.
 * \param snapshot a snapshot.
 * \param device the device index.
 * \returns the window's base address in that process (0 for a device of
 *          memory size 0), or 0xFFFFFFFF when the index fails or the
 *          device's open flag is 0.
 */
KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceLinAddr(const void *snapshot, uint32_t device);

/** @} */

/**
 * \defgroup kavrimod_registration Registration
 * \ingroup kavrimod
 * \brief Registering, discarding and renaming devices in the driver's table.
 *
 * A device name travels as its first 8 characters: no byte past the 8th is
 * read, so a name of 8 characters needs no ending zero, and two names that
 * agree in their first 8 characters name the same device. Names are compared by their text up to the first
 * zero byte.
 *
 * Declared in `<kavrimod.h>`; the numbered conventions are those of
 * kavrimod(3).
 * @{
 */

/**
 * \brief Registers a device with its memory, interrupt line and ports.
 *
 * The request carries the name, bus 0, slot 0xFFFF, `irq`, `mem_size`,
 * `phys_addr`, the ports and an empty id. The list is read up to its ending
 * 0, which is not sent; a list of more than 32 ports is refused at its 33rd
 * port, before any word after that is read, and nothing is sent. Writes
 * nothing.
 *
 * \param name the device name.
 * \param phys_addr the physical address of the card's memory.
 * \param mem_size the size of the card's memory in bytes; 0 for a device
 *        without memory.
 * \param irq the card's interrupt line.
 * \param ports NULL, or the card's port numbers ended by 0.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS the device is registered, closed.
 * \retval KAVRI_STATUS_TOO_MANY_PORTS the list holds more than 32 ports;
 *         nothing is sent.
 * \retval KAVRI_STATUS_ILLEGAL_CALL the name is empty.
 * \retval KAVRI_STATUS_UNKNOWN_RESOURCE a port number above 0xFFFF, or a
 *         memory range (address + size) past 4 GiB.
 * \retval KAVRI_STATUS_RESOURCE_ALREADY_REGISTERED a port listed twice, or
 *         registered to another device.
 * \retval KAVRI_STATUS_NOT_ENOUGH_MEMORY a memory size above the driver's
 *         largest window (kavrimod-sim: 16 MiB unless set), or no memory
 *         for the window.
 * \retval KAVRI_STATUS_DEVICE_ALREADY_EXISTS a device of that name is
 *         registered.
 * \retval KAVRI_STATUS_TOO_MANY_DEVICES the table holds 8 devices.
 * \retval KAVRI_STATUS_RESOURCE_CONFLICT the memory range overlaps another
 *         device's.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriRegisterDevice(const char *name, uint32_t phys_addr, uint32_t mem_size,
                                                    uint16_t irq, const uint32_t *ports);

/**
 * \brief Removes a closed device from the driver's table, with its memory
 * window. Writes nothing.
 *
 * \param name the device name.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS the device is gone.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE no device bears the name.
 * \retval KAVRI_STATUS_DEVICE_ACCESS_ERROR the device is open, or being
 *         opened.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriDiscardDevice(const char *name);

/**
 * \brief Gives a device a new name. Writes nothing.
 *
 * An open device may be renamed and keeps its handle; renaming a device to
 * its own name succeeds and changes nothing.
 *
 * \param name the device's current name.
 * \param new_name its new name.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS the device bears the new name.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE no device bears `name`.
 * \retval KAVRI_STATUS_ILLEGAL_CALL `new_name` is empty.
 * \retval KAVRI_STATUS_DEVICE_ALREADY_EXISTS another device bears
 *         `new_name`.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriRenameDevice(const char *name, const char *new_name);

/** @} */

/**
 * \defgroup kavrimod_opening Opening and control
 * \ingroup kavrimod
 * \brief Opening a device for the calling process, closing it, and passing
 * it a control value.
 *
 * A device is open for at most one process at a time. The device handle is
 * the driver's: the library passes it on unchanged and keeps no copy.
 *
 * Declared in `<kavrimod.h>`; the numbered conventions are those of
 * kavrimod(3).
 * @{
 */

/**
 * \brief Opens the named device for the calling process.
 *
 * The request carries the name and the calling process's id. Before the
 * driver answers it grants the memory window of a device with memory, which the library
 * maps into the process (on Linux below 4 GiB, so that the window's 32-bit
 * base address is a pointer); KavriGetPhysMem() and KavriGetMemSize() then
 * tell where it lies.
 *
 * \param name the device name.
 * \param handle receives the device handle; written only when the function
 *        returns 0.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS the device is open; `*handle` is written.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE no device bears the name.
 * \retval KAVRI_STATUS_DEVICE_ACCESS_ERROR the device is open already (by
 *         any process, this one included) or being opened.
 * \retval KAVRI_STATUS_NOT_ENOUGH_MEMORY the window could not be mapped into
 *         this process (no room below 4 GiB, or not within the driver's
 *         grant time-out).
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriOpenDevice(const char *name, uint32_t *handle);

/**
 * \brief Closes a device that the calling process has open. Writes nothing.
 *
 * The driver takes the memory window back before it answers: on success the
 * window is no longer mapped in the process, and base addresses from
 * KavriGetPhysMem() must not be used any more.
 *
 * \param handle the device handle from KavriOpenDevice().
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS the device is closed.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE the handle is unknown, closed, or of
 *         another process.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriCloseDevice(uint32_t handle);

/**
 * \brief Passes a control value to an open device. Writes nothing.
 *
 * All 32 bits of `value` reach the driver, which gives them their meaning
 * for the card (kavrimod-sim keeps the last value of each device and shows
 * it in the trace).
 *
 * \param handle the device handle from KavriOpenDevice().
 * \param value the control value.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS the driver took the value.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE the handle is unknown, closed, or of
 *         another process.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriControlDevice(uint32_t handle, int32_t value);

/** @} */

/**
 * \defgroup kavrimod_memory Card memory
 * \ingroup kavrimod
 * \brief The memory window of an open device, and the copies through it.
 *
 * The window is the card's memory, mapped into the process that has the
 * device open. Every access of the copies has exactly the width stated,
 * happens once and in order: the compiler may not merge, widen, split or
 * drop any of them.
 *
 * Declared in `<kavrimod.h>`; the numbered conventions are those of
 * kavrimod(3).
 * @{
 */

/**
 * \brief The base address of an open device's memory window in this process.
 *
 * \param handle the device handle from KavriOpenDevice().
 * \param base receives the base address (0 for a device of memory size 0);
 *        written only when the function returns 0.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS `*base` is written.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE the handle is unknown, closed, or of
 *         another process.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriGetPhysMem(uint32_t handle, uint32_t *base);

/**
 * \brief The size of an open device's memory window.
 *
 * \param handle the device handle from KavriOpenDevice().
 * \param size receives the size in bytes; written only when the function
 *        returns 0.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS `*size` is written.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE the handle is unknown, closed, or of
 *         another process.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriGetMemSize(uint32_t handle, uint32_t *size);

/**
 * \brief Copies bytes out of card memory.
 *
 * Reads `length` bytes at base + offset as whole 32-bit words in ascending
 * order, then the last 1 to 3 bytes one at a time; the address is not
 * aligned first, and a length of 0 touches nothing. Never talks to the
 * driver and works without one.
 *
 * REQUIRES: `base` came from KavriGetPhysMem() for a device this process
 * still has open, and offset + length lies within the window; nothing is
 * checked. A copy under way while another thread closes the device does not
 * fault; what it moves after the close is not the card's.
 *
 * \param base the window's base address.
 * \param offset where the bytes begin in the window.
 * \param dest receives the bytes; `length` bytes.
 * \param length the number of bytes.
 */
KAVRI_EXPORT void KAVRI_CALL KavriReadPhysMem(uint32_t base, uint32_t offset, void *dest, uint32_t length);

/**
 * \brief Copies bytes into card memory.
 *
 * Writes `length` bytes at base + offset with the same accesses in the same
 * order as KavriReadPhysMem(). Never talks to the driver and works without
 * one.
 *
 * REQUIRES: `base` came from KavriGetPhysMem() for a device this process
 * still has open, and offset + length lies within the window; nothing is
 * checked. A copy under way while another thread closes the device does not
 * fault; what it moves after the close is not the card's.
 *
 * \param base the window's base address.
 * \param offset where the bytes go in the window.
 * \param src the bytes; `length` bytes.
 * \param length the number of bytes.
 */
KAVRI_EXPORT void KAVRI_CALL KavriWritePhysMem(uint32_t base, uint32_t offset, const void *src, uint32_t length);

/** @} */

/**
 * \defgroup kavrimod_ports Ports
 * \ingroup kavrimod
 * \brief Reading and writing an open device's I/O ports through the driver.
 *
 * An access of width 1, 2 or 4 at port p covers the ports p to
 * p + width - 1: byte k of the value belongs to port p + k.
 *
 * Declared in `<kavrimod.h>`; the numbered conventions are those of
 * kavrimod(3).
 * @{
 */

/**
 * \brief Reads `width` bytes from the ports of an open device.
 *
 * \param handle the device handle from KavriOpenDevice().
 * \param port the first port of the access.
 * \param width 1, 2 or 4.
 * \param dest receives exactly `width` bytes, only when the function
 *        returns 0; not used when the width is refused.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS `dest` holds the value.
 * \retval KAVRI_STATUS_ILLEGAL_CALL `width` is not 1, 2 or 4; nothing is
 *         sent.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE the handle is unknown, closed, or of
 *         another process.
 * \retval KAVRI_STATUS_RESOURCE_ACCESS_ERROR a port the access covers is not
 *         registered for the device; nothing is read.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriReadPort(uint32_t handle, uint16_t port, uint32_t width, void *dest);

/**
 * \brief Writes `width` bytes to the ports of an open device. Writes no
 * caller memory.
 *
 * \param handle the device handle from KavriOpenDevice().
 * \param port the first port of the access.
 * \param width 1, 2 or 4.
 * \param src the value: its first `width` bytes are sent; not used when the
 *        width is refused.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any other status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS the ports hold the value.
 * \retval KAVRI_STATUS_ILLEGAL_CALL `width` is not 1, 2 or 4; nothing is
 *         sent.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE the handle is unknown, closed, or of
 *         another process.
 * \retval KAVRI_STATUS_RESOURCE_ACCESS_ERROR a port the access covers is not
 *         registered for the device; nothing is written.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriWritePort(uint32_t handle, uint16_t port, uint32_t width, const void *src);

/** @} */

/**
 * \defgroup kavrimod_waits Waits on card memory
 * \ingroup kavrimod
 * \brief Waiting until bytes of an open device's window equal, or differ
 * from, the caller's.
 *
 * A wait first checks its length, then asks the driver for the window
 * (KavriGetPhysMem(), KavriGetMemSize()), then checks the range. It then
 * polls the window in the calling thread without sleeping (it keeps a CPU
 * busy) until the condition holds or a watchdog thread of its own sees the
 * time-out pass. Memory is compared before the time-out is looked at, so a
 * time-out of 0 still compares once. A length of 4 is one 32-bit read per
 * pass; 1 to 3 are single-byte reads. The wait writes nothing, and reads
 * `reference` afresh at each pass.
 *
 * Declared in `<kavrimod.h>`; the numbered conventions are those of
 * kavrimod(3).
 * @{
 */

/** A time-out that never passes (KavriWaitForMemValue(), KavriWaitForMemChange()). */
#define KAVRI_INFINITE 0xFFFFFFFFu

/**
 * \brief Waits until `length` bytes of the window at `offset` equal the
 * caller's `reference` bytes.
 *
 * \param handle the device handle from KavriOpenDevice().
 * \param offset where the bytes begin in the window.
 * \param length 0 to 4; with 0 the condition holds at once.
 * \param reference the bytes to wait for; `length` bytes. Not read when the
 *        wait is refused before it polls.
 * \param timeout_ms the time-out in milliseconds, or #KAVRI_INFINITE.
 * \returns the connection status (convention 2), the status of a window
 *          request that did not return 0 (KavriGetPhysMem(),
 *          KavriGetMemSize()), or:
 * \retval KAVRI_STATUS_SUCCESS the bytes equalled `reference`.
 * \retval KAVRI_STATUS_TIMEOUT the time-out passed first.
 * \retval KAVRI_STATUS_ILLEGAL_CALL `length` is outside 0 to 4; nothing is
 *         sent.
 * \retval KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN offset + length is not less
 *         than the window's size; the window's last byte is never compared.
 * \retval KAVRI_STATUS_GENERAL_ERROR the wait's event or watchdog thread
 *         could not be created.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE (the driver's status for a closed
 *         handle, as every call on one gets it) another thread closed the
 *         device while the wait polled: the wait never takes the bytes of a
 *         revoked window for the card's, asks the driver for the window
 *         again once the close has ended, and ends with its answer.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriWaitForMemValue(uint32_t handle, uint32_t offset, int32_t length,
                                                     const void *reference, uint32_t timeout_ms);

/**
 * \brief Waits until `length` bytes of the window at `offset` differ from
 * the caller's `reference` bytes.
 *
 * \param handle the device handle from KavriOpenDevice().
 * \param offset where the bytes begin in the window.
 * \param length 0 to 4; with 0 nothing can differ, so only the time-out
 *        ends the wait (and with #KAVRI_INFINITE it never returns).
 * \param reference the bytes to compare with; `length` bytes. Not read when
 *        the wait is refused before it polls.
 * \param timeout_ms the time-out in milliseconds, or #KAVRI_INFINITE.
 * \returns the connection status (convention 2), the status of a window
 *          request that did not return 0 (KavriGetPhysMem(),
 *          KavriGetMemSize()), or:
 * \retval KAVRI_STATUS_SUCCESS the bytes differed from `reference`.
 * \retval KAVRI_STATUS_TIMEOUT the time-out passed first.
 * \retval KAVRI_STATUS_ILLEGAL_CALL `length` is outside 0 to 4; nothing is
 *         sent.
 * \retval KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN offset + length is not less
 *         than the window's size; the window's last byte is never compared.
 * \retval KAVRI_STATUS_GENERAL_ERROR the wait's event or watchdog thread
 *         could not be created.
 * \retval KAVRI_STATUS_UNKNOWN_DEVICE (the driver's status for a closed
 *         handle, as every call on one gets it) another thread closed the
 *         device while the wait polled: the wait never takes the bytes of a
 *         revoked window for the card's, asks the driver for the window
 *         again once the close has ended, and ends with its answer.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriWaitForMemChange(uint32_t handle, uint32_t offset, int32_t length,
                                                      const void *reference, uint32_t timeout_ms);

/** @} */

/**
 * \defgroup kavrimod_trace Driver trace
 * \ingroup kavrimod
 * \brief The driver's trace: its level, and the buffer of text it records.
 *
 * The trace is the driver's, shared by every process. kavrimod-sim records
 * nothing at level 0 or below, one line per request at level 1, and the
 * request and reply bytes too at level 2 and above, in a buffer of 64 KiB
 * whose oldest lines go first; requests about the trace itself are not
 * recorded.
 *
 * Declared in `<kavrimod.h>`; the numbered conventions are those of
 * kavrimod(3).
 * @{
 */

/** The most trace data that one KavriTraceGetData() call delivers, in bytes. */
#define KAVRI_TRACE_CHUNK_MAX 1024u

/**
 * \brief Empties the driver's trace buffer; the level stays. Writes nothing.
 *
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any status of the driver unchanged (kavrimod-sim
 *          refuses no flush), or:
 * \retval KAVRI_STATUS_SUCCESS the buffer is empty.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceFlush(void);

/**
 * \brief Reads the driver's trace level.
 *
 * \param level receives the level as it was set; written only when the
 *        function returns 0.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS `*level` is written.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceGetLevel(int32_t *level);

/**
 * \brief Sets the driver's trace level. Writes nothing.
 *
 * \param level the new level; all 32 bits reach the driver, and
 *        kavrimod-sim keeps any value.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS the level is set.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceSetLevel(int32_t level);

/**
 * \brief Fetches trace data, oldest first.
 *
 * Asks the driver for at most min(count, #KAVRI_TRACE_CHUNK_MAX) bytes. With
 * `flag` 0 the driver removes what it delivers; with any other value (sent
 * as 1) it delivers the same bytes without removing them, a peek. A driver
 * that reports more bytes than were asked for is cut to the count asked.
 *
 * \param buffer receives the data; at least min(count, 1024) bytes. Written
 *        only when the function returns 0, and not used when nothing is
 *        delivered.
 * \param count the most bytes wanted.
 * \param delivered receives the number of bytes written to `buffer`; written
 *        only when the function returns 0.
 * \param flag 0 to take the data out of the buffer, any other value to peek.
 * \returns the connection status (convention 2), a failed request's status
 *          (convention 3), any status of the driver unchanged, or:
 * \retval KAVRI_STATUS_SUCCESS `*delivered` bytes (possibly 0) are in
 *         `buffer`.
 */
KAVRI_EXPORT int32_t KAVRI_CALL KavriTraceGetData(void *buffer, uint32_t count, uint32_t *delivered, int32_t flag);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KAVRIMOD_H_ */
