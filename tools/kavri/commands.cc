/*
 * Carries out kavri's commands once their arguments are parsed: the Run functions call the
 * library, print the result and return the exit status. Commands on card memory and ports open the
 * device by name, work through its window or handle, close it and only then print, so a success
 * line follows a finished operation. Library statuses pass through Check before success is
 * reported. Values cross between numbers and card bytes in little-endian order through one pair of
 * helpers. The trace dump shares a flag with its signal handler, which is how a followed dump
 * ends.
 */
#include "commands.h"

#include <signal.h>
#include <string.h>
#include <time.h>

#include <array>
#include <iostream>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "snapshot.h"

namespace kavri::tool {
namespace {

// The little-endian bytes of the low `width` bytes of `value`.
std::string LittleEndian(uint32_t value, uint32_t width) {
  std::string bytes;
  // For 0x1234 and a width of 2 this gives the bytes 34 12. The width must not exceed 4, since
  // shifting a 32-bit value by 32 or more is undefined.
  for (uint32_t i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

uint32_t FromLittleEndian(const uint8_t* bytes, uint32_t width) {
  uint32_t value = 0;
  // The inverse of LittleEndian: 34 12 becomes 0x1234. The cast before the shift keeps a byte of
  // 0x80 or more from being shifted into the sign bit of an int.
  for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return value;
}

std::string HexOfBytes(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // The high half of a byte comes first, and the bytes keep their order in memory: 34 12 is
    // printed as 3412, not as the number 1234.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// Refuses, as the library's waits do, bytes that do not lie inside the window.
void CheckInsideWindow(std::string_view operation, const MemoryWindow& window, uint32_t offset, uint64_t length) {
  // The sum is taken in 64 bits, so offset 0xFFFFFFFF with 4 bytes cannot wrap round to 3. In a
  // window of 4096 bytes, 4 bytes at offset 4092 just fit and at 4093 are refused.
  if (uint64_t{offset} + length <= window.size) return;
  const std::string what = std::string(operation) + ": " + std::to_string(length) + " bytes at offset " + Hex(offset) +
                           " do not lie inside the memory window of " + std::to_string(window.size) + " bytes";
  throw ToolFailure(KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN, StatusLine(what, KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN,
                                                                     StatusText(KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN)));
}

// A volatile sig_atomic_t is what a signal handler may portably write. The handler only sets it
// and leaves output and cleanup to the loop in RunTraceDump, as stream calls are not allowed in a
// handler.
volatile sig_atomic_t interrupted = 0;
extern "C" void OnInterrupt(int) { interrupted = 1; }

}  // namespace

int RunList(const ListArgs& args) {
  const Snapshot snapshot = args.from_path.empty() ? TakeSnapshot() : LoadSnapshot(args.from_path);
  // What is saved is the snapshot itself, before it is read into a table. Given together with a
  // file to load, this writes that snapshot out again.
  if (!args.save_path.empty()) SaveSnapshot(snapshot, args.save_path);
  const DeviceTable table = ReadSnapshot(snapshot);
  if (args.json) {
    std::cout << DeviceTableJson(table).dump(2) << "\n";
    return kExitSuccess;
  }
  // Warnings go to standard error, so a table piped from standard output stays free of them. The
  // JSON branch has returned before this point.
  for (const std::string& warning : table.warnings) std::cerr << "kavri: list: " << warning << "\n";
  if (table.rows.empty()) {
    std::cout << "no devices registered\n";
  } else {
    std::cout << DeviceTableText(table);
  }
  return kExitSuccess;
}

int RunRegister(const RegisterArgs& args) {
  std::vector<uint32_t> list = args.ports;
  // The library is given no length, so a 0 ends the list: {0x300, 0x378} is passed as {0x300,
  // 0x378, 0}, and no ports as {0}. The copy leaves args.ports without the 0 for the message
  // below.
  list.push_back(0);
  Check("register " + args.name,
        KavriRegisterDevice(args.name.c_str(), args.phys_addr, args.mem_size, args.irq, list.data()));
  std::cout << "registered " << args.name << ": phys " << Hex(args.phys_addr, 8) << ", size " << SizeText(args.mem_size)
            << ", irq " << args.irq << ", ports " << PortsText(args.ports) << "\n";
  return kExitSuccess;
}

int RunDiscard(const std::string& name) {
  Check("discard " + name, KavriDiscardDevice(name.c_str()));
  std::cout << "discarded " << name << "\n";
  return kExitSuccess;
}

int RunRename(const std::string& name, const std::string& new_name) {
  Check("rename " + name, KavriRenameDevice(name.c_str(), new_name.c_str()));
  std::cout << "renamed " << name << " to " << new_name << "\n";
  return kExitSuccess;
}

int RunRead(const ReadArgs& args) {
  OpenDevice device(args.name);
  const MemoryWindow window = device.Window();
  // A width of 0 means that none was given; otherwise the width takes the place of the length.
  const uint32_t length = args.width != 0 ? args.width : args.length;
  // The check comes before the buffer is allocated, so an oversized length is refused without
  // claiming memory for it. It must also precede the copy, which gives no status to check here.
  CheckInsideWindow("read " + args.name, window, args.offset, length);
  std::vector<uint8_t> data(length);
  KavriReadPhysMem(window.base, args.offset, data.data(), length);
  device.Close();
  PrintRead(args, data);
  return kExitSuccess;
}

void PrintRead(const ReadArgs& args, const std::vector<uint8_t>& data) {
  const auto length = static_cast<uint32_t>(data.size());
  if (args.json) {
    nlohmann::ordered_json out = {{"device", args.name},
                                  {"offset", args.offset},
                                  {"length", length},
                                  {"data", HexOfBytes(data.data(), data.size())}};
    // The value is added only when a width was given. With a width of 2 and the bytes 34 12, data
    // is "3412" and value is 4660 (0x1234).
    if (args.width != 0) out["value"] = FromLittleEndian(data.data(), args.width);
    std::cout << out.dump(2) << "\n";
  } else if (args.width != 0) {
    // Two hex digits are asked for per byte, so the width shows in the output: 4 digits for a
    // width of 2.
    std::cout << Hex(FromLittleEndian(data.data(), args.width), static_cast<int>(2 * args.width)) << "\n";
  } else {
    std::cout << HexDump(args.offset, data.data(), data.size());
  }
}

int RunWrite(const WriteArgs& args) {
  OpenDevice device(args.name);
  const MemoryWindow window = device.Window();
  // The size is checked in 64 bits before it is narrowed for the call below, so a narrowed size is
  // not what gets compared with the window.
  CheckInsideWindow("write " + args.name, window, args.offset, args.bytes.size());
  KavriWritePhysMem(window.base, args.offset, args.bytes.data(), static_cast<uint32_t>(args.bytes.size()));
  device.Close();
  std::cout << "wrote " << args.bytes.size() << (args.bytes.size() == 1 ? " byte" : " bytes") << " at offset "
            << Hex(args.offset) << " of " << args.name << "\n";
  return kExitSuccess;
}

int RunWait(const WaitArgs& args) {
  OpenDevice device(args.name);
  // The wait compares bytes in card memory, so the value is laid out as it would lie there: 0x1234
  // with a width of 2 waits on 34 12.
  const std::string reference = LittleEndian(args.value, args.width);
  const auto length = static_cast<int32_t>(args.width);
  const int32_t status =
      args.change ? KavriWaitForMemChange(device.handle(), args.offset, length, reference.data(), args.timeout_ms)
                  : KavriWaitForMemValue(device.handle(), args.offset, length, reference.data(), args.timeout_ms);
  // No window check is made here, unlike in read and write: the wait takes the handle and offset
  // and reports through its status.
  Check("wait on " + args.name + " at " + Hex(args.offset), status);
  device.Close();
  std::cout << args.name << " at " << Hex(args.offset) << (args.change ? " differs from " : " holds ")
            << Hex(args.value, static_cast<int>(2 * args.width)) << "\n";
  return kExitSuccess;
}

int RunInport(const std::string& name, uint16_t port, uint32_t width) {
  OpenDevice device(name);
  // Four bytes hold the widest port access. Only the first `width` of them are turned into the
  // number.
  std::array<uint8_t, 4> data{};
  Check("read port " + Hex(port) + " of " + name, KavriReadPort(device.handle(), port, width, data.data()));
  device.Close();
  std::cout << Hex(FromLittleEndian(data.data(), width), static_cast<int>(2 * width)) << "\n";
  return kExitSuccess;
}

int RunOutport(const std::string& name, uint16_t port, uint32_t width, uint32_t value) {
  OpenDevice device(name);
  const std::string data = LittleEndian(value, width);
  Check("write port " + Hex(port) + " of " + name, KavriWritePort(device.handle(), port, width, data.data()));
  device.Close();
  std::cout << "wrote " << Hex(value, static_cast<int>(2 * width)) << " to port " << Hex(port) << " of " << name
            << "\n";
  return kExitSuccess;
}

int RunControl(const std::string& name, int32_t value) {
  OpenDevice device(name);
  Check("control " + name, KavriControlDevice(device.handle(), value));
  device.Close();
  std::cout << "passed control value " << value << " to " << name << "\n";
  return kExitSuccess;
}

int RunTraceLevel(std::optional<int32_t> level) {
  // The test is for presence and not for the value, so a level of 0 is set and does not fall
  // through to the query.
  if (level) {
    Check("set trace level", KavriTraceSetLevel(*level));
    std::cout << "trace level set to " << *level << "\n";
    return kExitSuccess;
  }
  int32_t current = 0;
  Check("get trace level", KavriTraceGetLevel(&current));
  std::cout << current << "\n";
  return kExitSuccess;
}

int RunTraceFlush() {
  Check("flush trace", KavriTraceFlush());
  std::cout << "trace flushed\n";
  return kExitSuccess;
}

int RunTraceDump(bool follow) {
  // The handlers are installed only when following. A plain dump ends by itself at the first empty
  // reply, so it keeps the default action for both signals.
  if (follow) {
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;  // a request under way finishes; the loop then sees the flag
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  std::array<uint8_t, KAVRI_TRACE_CHUNK_MAX> chunk{};
  // The flag is looked at only between requests, so a chunk already fetched is written before the
  // loop ends.
  while (interrupted == 0) {
    uint32_t delivered = 0;
    Check("fetch trace data", KavriTraceGetData(chunk.data(), static_cast<uint32_t>(chunk.size()), &delivered, 0));
    if (delivered > 0) {
      // What was fetched is gone from the driver: losing it must not go unsaid.
      if (!std::cout.write(reinterpret_cast<const char*>(chunk.data()), delivered).flush()) {
        throw ToolFailure(kExitIoError, "kavri: trace dump: the output could not be written; " +
                                            std::to_string(delivered) + " bytes of trace data are lost");
      }
      // More data may be waiting, so the next request follows without a pause. With 2500 bytes
      // held and full chunks of 1024, the replies are 1024, 1024, 452 and then 0.
      continue;
    }
    if (!follow) break;
    const timespec pause = {0, 200 * 1000 * 1000};
    // The pause is 200 ms and keeps an idle trace from being polled without rest. A handled signal
    // cuts nanosleep short even with SA_RESTART, so an interrupt ends the loop promptly.
    nanosleep(&pause, nullptr);
  }
  return kExitSuccess;
}

int RunVersion(bool json) {
  // The array is zero-filled and one longer than the size passed to the library, so the text stays
  // terminated even if all KAVRI_VERSION_TEXT_MAX characters are written.
  std::array<char, KAVRI_VERSION_TEXT_MAX + 1> text{};
  const int32_t status = KavriCheckVersion(KAVRI_LIBRARY_VERSION, text.data(), KAVRI_VERSION_TEXT_MAX);
  // The text is used for two outcomes, acceptance and a refusal of the version. For other statuses
  // JSON shows null, which differs from an empty text.
  const bool has_text = status == KAVRI_STATUS_SUCCESS || status == KAVRI_STATUS_DRIVER_VERSION_ERROR;
  const std::string driver_text = has_text ? PrintableText(text.data()) : "";
  if (json) {
    nlohmann::ordered_json driver = {
        {"status", status}, {"status_text", StatusText(status)}, {"accepts_library", status == KAVRI_STATUS_SUCCESS}};
    driver["text"] = has_text ? nlohmann::ordered_json(driver_text) : nlohmann::ordered_json(nullptr);
    const nlohmann::ordered_json out = {{"tool", KAVRI_TOOL_VERSION},
                                        {"library",
                                         {{"version", KAVRI_LIBRARY_VERSION},
                                          {"client_version_min", KAVRI_CLIENT_VERSION_MIN},
                                          {"client_version_max", KAVRI_CLIENT_VERSION_MAX}}},
                                        {"driver", driver}};
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << "kavri " << KAVRI_TOOL_VERSION << "\n"
              << "library version " << KAVRI_LIBRARY_VERSION << " (" << Hex(KAVRI_LIBRARY_VERSION)
              << "), accepts client versions " << KAVRI_CLIENT_VERSION_MIN << " to " << KAVRI_CLIENT_VERSION_MAX
              << "\n";
    if (status == KAVRI_STATUS_SUCCESS) std::cout << "driver accepts library version " << KAVRI_LIBRARY_VERSION << "\n";
    if (status == KAVRI_STATUS_DRIVER_VERSION_ERROR) {
      std::cout << "driver refuses library version " << KAVRI_LIBRARY_VERSION << "\n";
    }
    if (has_text) std::cout << "driver text: " << driver_text << "\n";
  }
  // The check comes last so that the tool and library versions are printed even when the driver
  // cannot be reached; the failure is still reported afterwards.
  Check("check version", status);
  return kExitSuccess;
}

int RunError(int32_t code) {
  // This only looks up a text, so it needs no driver, and the exit status is success whatever code
  // was asked about.
  std::cout << StatusText(code) << "\n";
  return kExitSuccess;
}

}  // namespace kavri::tool
