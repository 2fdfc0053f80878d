// SPDX-License-Identifier: MIT
// kavrimod.hpp: a C++17 front end to the Kavrimod client library.
//
// Header-only, over the C exports of kavrimod.h; link the program against
// libkavrimod as a C client does. What it adds:
//  - status codes as a std::error_category ("kavrimod"): a std::error_code
//    whose message is the library's text, kavrimod::Status for comparisons,
//    StatusName() for the names of the status table;
//  - Device: an open device that closes itself (move-only);
//  - Snapshot: the driver's device table, whose records iterate and read
//    their fields by name;
//  - MemoryView: a device's memory window, every copy checked against the
//    window's size;
//  - port access whose width is the value's type (uint8_t, uint16_t,
//    uint32_t) and waits with std::chrono time-outs.
//
// Every operation that can fail comes twice: with a trailing
// std::error_code& that it sets (cleared on success) and that never throws
// for a library status, and without it, throwing kavrimod::Error. A wait's
// time-out is an answer, not a failure: every wait returns false for it, the
// throwing form too (Status::TIMEOUT in `code` for the other). The Python
// package, where a result left unchecked goes unseen, raises
// kavrimod.WaitTimeoutError (a TimeoutError) instead; both wait at least the
// time-out.
//
//   kavrimod::RegisterDevice("card0", 0xD0000, 4096, 5, {0x300, 0x301});
//   kavrimod::Device card = kavrimod::Device::Open("card0");
//   card.Memory().Write(0x10, "hi", 2);
//   card.WritePort(0x300, uint16_t{0xBEEF});     // a 2-byte access
//   bool ready = card.WaitForValue(0x40, uint32_t{1}, std::chrono::seconds(1));
#ifndef KAVRIMOD_HPP_
#define KAVRIMOD_HPP_

#include <kavrimod.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavrimod {

// The library's status codes, one enumerator per row of KAVRI_STATUS_TABLE.
enum class Status : int32_t {
#define KAVRI_HPP_STATUS_ENUM_(code, name, text) name = (code),
  KAVRI_STATUS_TABLE(KAVRI_HPP_STATUS_ENUM_)
#undef KAVRI_HPP_STATUS_ENUM_
};

// The name of a status code in the status table ("UNKNOWN_DEVICE" for 13);
// empty for a code outside 0 to 21.
inline std::string_view StatusName(int32_t code) noexcept {
  switch (code) {
#define KAVRI_HPP_STATUS_NAME_(code, name, text) \
  case (code):                                   \
    return #name;
    KAVRI_STATUS_TABLE(KAVRI_HPP_STATUS_NAME_)
#undef KAVRI_HPP_STATUS_NAME_
  }
  return {};
}

// The library's text of a status code (KavriGetErrorText): "Unknown device"
// for 13, "??? (N)" for a code outside 0 to 21.
inline std::string ErrorText(int32_t code) {
  // "??? (-2147483648)" is the longest text the library makes.
  char text[64];
  KavriGetErrorText(code, text, sizeof text);
  return text;
}

namespace internal {

class StatusCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kavrimod"; }
  std::string message(int code) const override { return ErrorText(code); }
  // Three statuses mean what a portable condition means, so that
  // `code == std::errc::timed_out` holds for a wait that timed out.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case static_cast<int>(Status::TIMEOUT):
        return std::errc::timed_out;
      case static_cast<int>(Status::NOT_ENOUGH_MEMORY):
        return std::errc::not_enough_memory;
      case static_cast<int>(Status::NOT_SUPPORTED):
        return std::errc::not_supported;
      default:
        return {code, *this};
    }
  }
};

}  // namespace internal

// The category of the library's status codes; one object in the program.
inline const std::error_category& StatusCategory() noexcept {
  static const internal::StatusCategory category;
  return category;
}

// Found by std::error_code's constructor from a Status (argument-dependent
// lookup keeps this name).
inline std::error_code make_error_code(Status status) noexcept { return {static_cast<int>(status), StatusCategory()}; }

// A status code of the library as a std::error_code: any int32_t, so that a
// driver's code outside 0 to 21 passes unchanged. 0 is no error.
inline std::error_code StatusCode(int32_t code) noexcept { return {code, StatusCategory()}; }

}  // namespace kavrimod

namespace std {
template <>
struct is_error_code_enum<kavrimod::Status> : true_type {};
}  // namespace std

namespace kavrimod {

// What the throwing calls throw: the error code (a library status, or
// std::errc::invalid_argument for an argument the front end refuses), and
// the operation that failed. what() is "operation: text".
class Error : public std::system_error {
 public:
  Error(std::error_code code, const char* operation) : std::system_error(code, operation) {}
  // The library status, or 0 when the code is not of StatusCategory().
  int32_t status() const noexcept { return IsStatus() ? code().value() : 0; }
  // The status's name in the status table; empty when it has none or the
  // code is not a library status.
  std::string_view name() const noexcept { return IsStatus() ? StatusName(code().value()) : std::string_view(); }

 private:
  bool IsStatus() const noexcept { return code().category() == StatusCategory(); }
};

namespace internal {

inline void ThrowIfFailed(const std::error_code& code, const char* operation) {
  if (code) throw Error(code, operation);
}

// Sets `code` from a library status; true when the status is 0.
inline bool Succeeded(int32_t status, std::error_code& code) noexcept {
  code = StatusCode(status);
  return status == 0;
}

// The integer types whose size is a width the library knows: 1, 2 or 4 bytes.
template <typename T>
inline constexpr bool kIsAccessWidth =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>;

// Card memory and ports take byte k of a value at address + k.
template <typename T>
std::array<uint8_t, sizeof(T)> LittleEndianBytes(T value) noexcept {
  std::array<uint8_t, sizeof(T)> bytes{};
  for (size_t k = 0; k < sizeof(T); ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
  return bytes;
}

template <typename T>
T FromLittleEndian(const uint8_t* bytes) noexcept {
  T value = 0;
  for (size_t k = 0; k < sizeof(T); ++k) value = static_cast<T>(value | (T{bytes[k]} << (8 * k)));
  return value;
}

// A time-out in whole milliseconds, rounded up; a negative one is 0, and one
// of KAVRI_INFINITE milliseconds or more waits without a time-out.
template <typename Rep, typename Period>
uint32_t TimeoutMs(std::chrono::duration<Rep, Period> timeout) noexcept {
  if (timeout <= timeout.zero()) return 0;
  // Compared in the caller's unit: a time-out of years must not overflow.
  if (timeout >= std::chrono::duration<double, std::milli>(KAVRI_INFINITE)) return KAVRI_INFINITE;
  return static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
}

}  // namespace internal

// ---- Version and registration --------------------------------------------

// Asks the driver whether it accepts this library and judges client_version
// (KavriCheckVersion); returns the driver's version text. The text is also
// returned with status 8 or 9, as the library delivers it then.
inline std::string CheckVersion(uint32_t client_version, std::error_code& code) {
  char text[KAVRI_VERSION_TEXT_MAX + 1] = {};
  const int32_t status = KavriCheckVersion(client_version, text, KAVRI_VERSION_TEXT_MAX);
  internal::Succeeded(status, code);
  return text;
}
inline std::string CheckVersion(std::error_code& code) { return CheckVersion(KAVRI_LIBRARY_VERSION, code); }
inline std::string CheckVersion(uint32_t client_version = KAVRI_LIBRARY_VERSION) {
  std::error_code code;
  std::string text = CheckVersion(client_version, code);
  internal::ThrowIfFailed(code, "KavriCheckVersion");
  return text;
}

// Registers a device with its ports. Port 0 ends the C port list, so a 0 in
// `ports` is refused with std::errc::invalid_argument before any request.
inline void RegisterDevice(const std::string& name, uint32_t phys_addr, uint32_t mem_size, uint16_t irq,
                           const std::vector<uint32_t>& ports, std::error_code& code) {
  std::vector<uint32_t> list;
  list.reserve(ports.size() + 1);
  for (uint32_t port : ports) {
    if (port == 0) {
      code = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    list.push_back(port);
  }
  list.push_back(0);
  internal::Succeeded(KavriRegisterDevice(name.c_str(), phys_addr, mem_size, irq, list.data()), code);
}
inline void RegisterDevice(const std::string& name, uint32_t phys_addr, uint32_t mem_size, uint16_t irq = 0,
                           const std::vector<uint32_t>& ports = {}) {
  std::error_code code;
  RegisterDevice(name, phys_addr, mem_size, irq, ports, code);
  internal::ThrowIfFailed(code, "KavriRegisterDevice");
}

inline void DiscardDevice(const std::string& name, std::error_code& code) noexcept {
  internal::Succeeded(KavriDiscardDevice(name.c_str()), code);
}
inline void DiscardDevice(const std::string& name) {
  std::error_code code;
  DiscardDevice(name, code);
  internal::ThrowIfFailed(code, "KavriDiscardDevice");
}

inline void RenameDevice(const std::string& name, const std::string& new_name, std::error_code& code) noexcept {
  internal::Succeeded(KavriRenameDevice(name.c_str(), new_name.c_str()), code);
}
inline void RenameDevice(const std::string& name, const std::string& new_name) {
  std::error_code code;
  RenameDevice(name, new_name, code);
  internal::ThrowIfFailed(code, "KavriRenameDevice");
}

// ---- Device snapshot -------------------------------------------------------

// One record of a Snapshot; it reads the snapshot it came from, which must
// outlive it.
class DeviceRecord {
 public:
  DeviceRecord(const void* snapshot, uint32_t index) noexcept : snapshot_(snapshot), index_(index) {}

  uint32_t index() const noexcept { return index_; }
  std::string_view name() const noexcept { return Text(KavriGetDeviceName(snapshot_, index_)); }
  int32_t bus() const noexcept { return KavriGetDeviceBus(snapshot_, index_); }
  uint16_t slot() const noexcept { return KavriGetDeviceSlot(snapshot_, index_); }
  uint32_t irq() const noexcept { return KavriGetDeviceIrq(snapshot_, index_); }
  uint32_t mem_size() const noexcept { return KavriGetDeviceMemSize(snapshot_, index_); }
  uint32_t phys_addr() const noexcept { return KavriGetDevicePhysAddr(snapshot_, index_); }
  std::vector<uint32_t> ports() const {
    std::vector<uint32_t> ports(KavriGetDevicePortsInUse(snapshot_, index_));
    for (uint32_t p = 0; p < ports.size(); ++p) ports[p] = KavriGetDevicePort(snapshot_, index_, p);
    return ports;
  }
  std::string_view id() const noexcept { return Text(KavriGetDeviceId(snapshot_, index_)); }
  bool is_open() const noexcept { return KavriIsDeviceOpen(snapshot_, index_) != 0; }
  // The opener's process id and the window's address in that process; empty
  // while the device is not open.
  std::optional<uint32_t> process_id() const noexcept {
    if (!is_open()) return std::nullopt;
    return KavriGetDeviceProcessId(snapshot_, index_);
  }
  std::optional<uint32_t> lin_addr() const noexcept {
    if (!is_open()) return std::nullopt;
    return KavriGetDeviceLinAddr(snapshot_, index_);
  }

 private:
  // The readers answer NULL for an index past the count.
  static std::string_view Text(const char* text) noexcept { return text != nullptr ? text : std::string_view(); }

  const void* snapshot_;
  uint32_t index_;
};

// The driver's device table at one moment: a copy of the snapshot bytes.
// Iterating yields a DeviceRecord per device, in table order.
class Snapshot {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DeviceRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = DeviceRecord;

    Iterator(const void* snapshot, uint32_t index) noexcept : snapshot_(snapshot), index_(index) {}
    DeviceRecord operator*() const noexcept { return {snapshot_, index_}; }
    Iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const noexcept { return index_ == other.index_; }
    bool operator!=(const Iterator& other) const noexcept { return index_ != other.index_; }

   private:
    const void* snapshot_;
    uint32_t index_;
  };

  // Takes a snapshot (KavriMakeDeviceSnapshot); on failure the snapshot is
  // empty and `code` says why.
  static Snapshot Take(std::error_code& code) noexcept {
    Snapshot snapshot;
    internal::Succeeded(KavriMakeDeviceSnapshot(snapshot.bytes_.data()), code);
    return snapshot;
  }
  static Snapshot Take() {
    std::error_code code;
    Snapshot snapshot = Take(code);
    internal::ThrowIfFailed(code, "KavriMakeDeviceSnapshot");
    return snapshot;
  }

  uint32_t size() const noexcept { return KavriGetDeviceCount(bytes_.data()); }
  bool empty() const noexcept { return size() == 0; }
  // Records read the snapshot they came from: none is taken from a
  // temporary one (a range-for over Snapshot::Take() keeps it alive).
  Iterator begin() const& noexcept { return {bytes_.data(), 0}; }
  Iterator end() const& noexcept { return {bytes_.data(), size()}; }
  Iterator begin() && = delete;
  Iterator end() && = delete;
  // REQUIRES: index < size().
  DeviceRecord operator[](uint32_t index) const& noexcept { return {bytes_.data(), index}; }
  DeviceRecord operator[](uint32_t index) && = delete;
  // The record of the device of that name; empty when none bears it.
  std::optional<DeviceRecord> Find(std::string_view name) const& noexcept {
    for (DeviceRecord record : *this) {
      if (record.name() == name) return record;
    }
    return std::nullopt;
  }
  std::optional<DeviceRecord> Find(std::string_view name) && = delete;
  // The snapshot bytes, in the layout of kavrimod.h.
  const std::array<uint8_t, KAVRI_SNAPSHOT_SIZE>& bytes() const noexcept { return bytes_; }

 private:
  // A snapshot that failed reads as empty: the count field is 0.
  std::array<uint8_t, KAVRI_SNAPSHOT_SIZE> bytes_{};
};

// ---- Card memory -----------------------------------------------------------

// A device's memory window in this process, valid while the device is open.
// Every copy is checked against the window's size first: one reaching past
// it copies nothing and fails with Status::PHYSICAL_MEMORY_OVERRUN.
class MemoryView {
 public:
  MemoryView(uint32_t base, uint32_t size) noexcept : base_(base), size_(size) {}

  uint32_t base() const noexcept { return base_; }
  uint32_t size() const noexcept { return size_; }
  bool Contains(uint32_t offset, size_t length) const noexcept { return length <= size_ && offset <= size_ - length; }

  void Read(uint32_t offset, void* dest, size_t length, std::error_code& code) const noexcept {
    if (!CheckBounds(offset, length, code)) return;
    KavriReadPhysMem(base_, offset, dest, static_cast<uint32_t>(length));
  }
  void Read(uint32_t offset, void* dest, size_t length) const {
    std::error_code code;
    Read(offset, dest, length, code);
    internal::ThrowIfFailed(code, "KavriReadPhysMem");
  }
  void Write(uint32_t offset, const void* src, size_t length, std::error_code& code) const noexcept {
    if (!CheckBounds(offset, length, code)) return;
    KavriWritePhysMem(base_, offset, src, static_cast<uint32_t>(length));
  }
  void Write(uint32_t offset, const void* src, size_t length) const {
    std::error_code code;
    Write(offset, src, length, code);
    internal::ThrowIfFailed(code, "KavriWritePhysMem");
  }

 private:
  bool CheckBounds(uint32_t offset, size_t length, std::error_code& code) const noexcept {
    code = Contains(offset, length) ? std::error_code() : make_error_code(Status::PHYSICAL_MEMORY_OVERRUN);
    return !code;
  }

  uint32_t base_;
  uint32_t size_;
};

// ---- Devices ---------------------------------------------------------------

// An open device of this process. Closes itself when destroyed; moving it
// hands the opening over. A default-constructed or moved-from Device holds
// no opening.
class Device {
 public:
  Device() noexcept = default;
  ~Device() { Release(); }
  Device(Device&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
  Device& operator=(Device&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the named device (KavriOpenDevice); on failure the Device holds no
  // opening and `code` says why.
  static Device Open(const std::string& name, std::error_code& code) noexcept {
    uint32_t handle = 0;
    if (!internal::Succeeded(KavriOpenDevice(name.c_str(), &handle), code)) return {};
    return Device(handle);
  }
  static Device Open(const std::string& name) {
    std::error_code code;
    Device device = Open(name, code);
    internal::ThrowIfFailed(code, "KavriOpenDevice");
    return device;
  }

  bool is_open() const noexcept { return handle_.has_value(); }
  // REQUIRES: is_open().
  uint32_t handle() const noexcept { return *handle_; }

  // Closes the device now (KavriCloseDevice) and reports the status; the
  // Device holds no opening afterwards, whatever the status.
  void Close(std::error_code& code) noexcept {
    if (!handle_) {
      code = make_error_code(Status::UNKNOWN_DEVICE);
      return;
    }
    internal::Succeeded(KavriCloseDevice(*std::exchange(handle_, std::nullopt)), code);
  }
  void Close() {
    std::error_code code;
    Close(code);
    internal::ThrowIfFailed(code, "KavriCloseDevice");
  }

  void Control(int32_t value, std::error_code& code) const noexcept {
    internal::Succeeded(KavriControlDevice(Handle(), value), code);
  }
  void Control(int32_t value) const {
    std::error_code code;
    Control(value, code);
    internal::ThrowIfFailed(code, "KavriControlDevice");
  }

  // The memory window (KavriGetPhysMem and KavriGetMemSize).
  MemoryView Memory(std::error_code& code) const noexcept {
    uint32_t base = 0, size = 0;
    if (!internal::Succeeded(KavriGetPhysMem(Handle(), &base), code)) return {0, 0};
    if (!internal::Succeeded(KavriGetMemSize(Handle(), &size), code)) return {0, 0};
    return {base, size};
  }
  MemoryView Memory() const {
    std::error_code code;
    MemoryView view = Memory(code);
    internal::ThrowIfFailed(code, "KavriGetPhysMem");
    return view;
  }

  // One port access as wide as T: ReadPort<uint16_t>(0x300) reads ports
  // 0x300 and 0x301, the first the low byte.
  template <typename T>
  T ReadPort(uint16_t port, std::error_code& code) const noexcept {
    static_assert(internal::kIsAccessWidth<T>, "a port access is uint8_t, uint16_t or uint32_t wide");
    uint8_t bytes[sizeof(T)] = {};
    if (!internal::Succeeded(KavriReadPort(Handle(), port, sizeof(T), bytes), code)) return 0;
    return internal::FromLittleEndian<T>(bytes);
  }
  template <typename T>
  T ReadPort(uint16_t port) const {
    std::error_code code;
    T value = ReadPort<T>(port, code);
    internal::ThrowIfFailed(code, "KavriReadPort");
    return value;
  }
  template <typename T>
  void WritePort(uint16_t port, T value, std::error_code& code) const noexcept {
    static_assert(internal::kIsAccessWidth<T>, "a port access is uint8_t, uint16_t or uint32_t wide");
    const auto bytes = internal::LittleEndianBytes(value);
    internal::Succeeded(KavriWritePort(Handle(), port, sizeof(T), bytes.data()), code);
  }
  template <typename T>
  void WritePort(uint16_t port, T value) const {
    std::error_code code;
    WritePort(port, value, code);
    internal::ThrowIfFailed(code, "KavriWritePort");
  }

  // Waits until the sizeof(T) bytes of card memory at `offset` equal
  // `reference` (WaitForValue) or differ from it (WaitForChange), or until
  // `timeout` elapses (at least `timeout`; one comparison for a time-out of 0
  // or less, none for one of KAVRI_INFINITE ms or more). Returns true when
  // the condition held; false otherwise, with `code` saying why
  // (Status::TIMEOUT on time-out). The throwing forms return false on
  // time-out, as a result rather than a failure, and throw for any other
  // failure.
  template <typename T, typename Rep, typename Period>
  bool WaitForValue(uint32_t offset, T reference, std::chrono::duration<Rep, Period> timeout,
                    std::error_code& code) const noexcept {
    return Wait(KavriWaitForMemValue, offset, reference, internal::TimeoutMs(timeout), code);
  }
  template <typename T, typename Rep, typename Period>
  bool WaitForValue(uint32_t offset, T reference, std::chrono::duration<Rep, Period> timeout) const {
    return WaitOrThrow(KavriWaitForMemValue, "KavriWaitForMemValue", offset, reference, internal::TimeoutMs(timeout));
  }
  template <typename T, typename Rep, typename Period>
  bool WaitForChange(uint32_t offset, T reference, std::chrono::duration<Rep, Period> timeout,
                     std::error_code& code) const noexcept {
    return Wait(KavriWaitForMemChange, offset, reference, internal::TimeoutMs(timeout), code);
  }
  template <typename T, typename Rep, typename Period>
  bool WaitForChange(uint32_t offset, T reference, std::chrono::duration<Rep, Period> timeout) const {
    return WaitOrThrow(KavriWaitForMemChange, "KavriWaitForMemChange", offset, reference, internal::TimeoutMs(timeout));
  }

 private:
  explicit Device(uint32_t handle) noexcept : handle_(handle) {}

  // An operation on a Device without an opening reaches the library with a
  // handle no device has, and fails as the library fails it.
  uint32_t Handle() const noexcept { return handle_.value_or(0); }

  void Release() noexcept {
    if (handle_) KavriCloseDevice(*std::exchange(handle_, std::nullopt));
  }

  using WaitFunction = int32_t(KAVRI_CALL*)(uint32_t, uint32_t, int32_t, const void*, uint32_t);

  template <typename T>
  bool Wait(WaitFunction wait, uint32_t offset, T reference, uint32_t timeout_ms,
            std::error_code& code) const noexcept {
    static_assert(internal::kIsAccessWidth<T>, "a wait compares uint8_t, uint16_t or uint32_t");
    const auto bytes = internal::LittleEndianBytes(reference);
    return internal::Succeeded(wait(Handle(), offset, sizeof(T), bytes.data(), timeout_ms), code);
  }

  template <typename T>
  bool WaitOrThrow(WaitFunction wait, const char* operation, uint32_t offset, T reference, uint32_t timeout_ms) const {
    std::error_code code;
    const bool held = Wait(wait, offset, reference, timeout_ms, code);
    if (!held && code != Status::TIMEOUT) internal::ThrowIfFailed(code, operation);
    return held;
  }

  std::optional<uint32_t> handle_;
};

// ---- Driver trace ----------------------------------------------------------

inline int32_t TraceLevel(std::error_code& code) noexcept {
  int32_t level = 0;
  internal::Succeeded(KavriTraceGetLevel(&level), code);
  return level;
}
inline int32_t TraceLevel() {
  std::error_code code;
  const int32_t level = TraceLevel(code);
  internal::ThrowIfFailed(code, "KavriTraceGetLevel");
  return level;
}
inline void SetTraceLevel(int32_t level, std::error_code& code) noexcept {
  internal::Succeeded(KavriTraceSetLevel(level), code);
}
inline void SetTraceLevel(int32_t level) {
  std::error_code code;
  SetTraceLevel(level, code);
  internal::ThrowIfFailed(code, "KavriTraceSetLevel");
}
inline void TraceFlush(std::error_code& code) noexcept { internal::Succeeded(KavriTraceFlush(), code); }
inline void TraceFlush() {
  std::error_code code;
  TraceFlush(code);
  internal::ThrowIfFailed(code, "KavriTraceFlush");
}
// All the trace data the driver holds, oldest first, fetched
// KAVRI_TRACE_CHUNK_MAX bytes at a time and removed from the driver's buffer.
// On failure, the data fetched before it.
inline std::string TraceData(std::error_code& code) {
  std::string data;
  char chunk[KAVRI_TRACE_CHUNK_MAX];
  uint32_t delivered = 0;
  while (internal::Succeeded(KavriTraceGetData(chunk, sizeof chunk, &delivered, 0), code) && delivered != 0) {
    data.append(chunk, delivered);
  }
  return data;
}
inline std::string TraceData() {
  std::error_code code;
  std::string data = TraceData(code);
  internal::ThrowIfFailed(code, "KavriTraceGetData");
  return data;
}

}  // namespace kavrimod

#endif  // KAVRIMOD_HPP_
