// SPDX-License-Identifier: MIT
// The card memory commands: read, write and wait.
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "errors.h"
#include "forced.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "little_endian.h"

namespace kavri::tool {
namespace {

// Reads, writes and waits on card memory by offset within a device's window. The commands parse
// their arguments first, then open the device, act on it and close it, so a malformed command line
// fails before the device is touched. Reading and writing run through OrForce, which may replace
// the library path with the simulator's control channel; waiting uses the library only. Values of
// a given width pass through the little-endian helpers, so results do not depend on the host's
// byte order.
constexpr uint32_t kDefaultDumpLength = 64;
// A time-out in milliseconds; KAVRI_INFINITE itself is what no --timeout means.
constexpr NumberRange kTimeoutRange{0, KAVRI_INFINITE - 1, false};

// Writes two digits a byte, high half first and without separators: bytes 0x0a and 0xff become
// "0aff".
std::string HexOfBytes(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// Refuses, as the library's waits do, bytes that do not lie inside the window.
void CheckInsideWindow(std::string_view operation, const MemoryWindow& window, uint32_t offset, uint64_t length) {
  // Adding in 64 bits keeps a high offset from wrapping: 0xfffffffc plus 8 is 4294967300, not 4. A
  // range that ends exactly at the window's end passes, such as offset 960 and length 64 in a
  // window of 1024 bytes.
  if (uint64_t{offset} + length <= window.size) return;
  // The details go into the operation part of the status line, and the failure carries the
  // library's overrun status, so it exits as a library failure would.
  throw StatusFailure(std::string(operation) + ": " + std::to_string(length) + " bytes at offset " + Hex(offset) +
                          " do not lie inside the memory window of " + std::to_string(window.size) + " bytes",
                      KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN);
}

class ReadCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"read", "Dump card memory, or read one value",
                                        "kavri read NAME OFFSET [LENGTH] [--width 1|2|4] [--force] [--json]"};

  explicit ReadCommand(CLI::App* app)
      : width_(app, "Read one little-endian value of 1, 2 or 4 bytes, in one access, instead of a dump") {
    AddName(app, &name_);
    app->add_option("OFFSET", offset_, "Offset in the card's memory window")->required();
    app->add_option("LENGTH", length_, "Bytes to dump (default 64; may end in K or M)");
    AddForce(app, &force_);
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    const uint32_t offset = U32("OFFSET", offset_);
    const std::optional<uint32_t> width = width_.Get();
    // The width already fixes how many bytes are read, so a separate length would contradict it.
    if (width && length_) throw UsageError("LENGTH cannot be given with --width, --u8, --u16 or --u32");
    // A width wins, then a given LENGTH within kSizeRange, then 64 bytes. The result sizes the
    // buffer that both access paths fill.
    const uint32_t length = width ? *width : length_ ? U32("LENGTH", *length_, kSizeRange) : kDefaultDumpLength;

    std::vector<uint8_t> data(length);
    const bool forced = OrForce(
        force_, out, name,
        [&] {
          OpenDevice device(name);
          const MemoryWindow window = device.Window();
          // Must come before the read, which is given only the base, offset and length and whose
          // outcome is not examined afterwards.
          CheckInsideWindow("read " + name, window, offset, length);
          KavriReadPhysMem(window.base, offset, data.data(), length);
          // Closing here, not in the destructor, turns a refused close into a failure of the
          // command; the destructor would only print it.
          device.Close();
        },
        [&](sim::ControlClient& control) {
          const std::string bytes = PeekMemory(control, name, offset, length);
          // PeekMemory has checked the reply's size, so data still holds exactly the requested
          // number of bytes for the code below.
          data.assign(bytes.begin(), bytes.end());
        });

    Json json = {{"device", name}, {"offset", offset}, {"length", length}, {"data", HexOfBytes(data.data(), length)}};
    // Present only when the control channel was used, so a JSON reader can tell the two paths
    // apart.
    if (forced) json["forced"] = true;
    if (!width) {
      out.Data(HexDump(offset, data.data(), data.size()), json);
      return kExitSuccess;
    }
    const uint32_t value = FromLittleEndian(data.data(), *width);
    json["value"] = value;
    // Two digits a byte show the width as well as the value: 255 read with width 2 prints as
    // 0x00ff.
    out.Data(Hex(value, static_cast<int>(2 * *width)) + "\n", json);
    return kExitSuccess;
  }

 private:
  WidthOption width_;
  std::string name_, offset_;
  std::optional<std::string> length_;
  bool force_ = false;
};

class WriteCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {
      "write", "Write bytes or one value to card memory",
      "kavri write NAME OFFSET (HEXBYTES... | VALUE --width 1|2|4 | --u8 VALUE | --u16 VALUE | --u32 VALUE) [--force]"};

  explicit WriteCommand(CLI::App* app)
      : width_(app, "Write VALUE as one little-endian value of 1, 2 or 4 bytes, in one access", false) {
    AddName(app, &name_);
    app->add_option("OFFSET", offset_, "Offset in the card's memory window")->required();
    app->add_option("HEXBYTES", words_, "Bytes to write, as pairs of hex digits (deadbeef); with --width, VALUE");
    // Paired by index with kWidthAliases, here and again in Bytes, so the members must stay in
    // that table's order; otherwise a flag's value would be written with another flag's width.
    std::optional<std::string>* values[] = {&u8_, &u16_, &u32_};
    for (size_t i = 0; i < std::size(kWidthAliases); ++i) {
      app->add_option(kWidthAliases[i].flag, *values[i],
                      "Write VALUE as with --width " + std::to_string(kWidthAliases[i].width))
          ->type_name("VALUE");
    }
    AddForce(app, &force_);
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    const uint32_t offset = U32("OFFSET", offset_);
    // Settled before OrForce, so usage errors come first and both paths write the same bytes.
    const std::string bytes = Bytes();

    const bool forced = OrForce(
        force_, out, name,
        [&] {
          OpenDevice device(name);
          const MemoryWindow window = device.Window();
          // The window check precedes the write, so a range that runs past the end changes nothing
          // on the card.
          CheckInsideWindow("write " + name, window, offset, bytes.size());
          KavriWritePhysMem(window.base, offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
          device.Close();
        },
        [&](sim::ControlClient& control) { PokeMemory(control, name, offset, bytes); });
    Json json = {{"device", name},
                 {"offset", offset},
                 {"length", bytes.size()},
                 {"data", HexOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())}};
    if (forced) json["forced"] = true;
    out.Done("wrote " + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes") + " at offset " +
                 Hex(offset) + " of " + name + "\n",
             json);
    return kExitSuccess;
  }

 private:
  // What to write, in order: the hex bytes, or one value in little-endian order.
  std::string Bytes() const {
    const std::optional<uint32_t> width = width_.Get();
    const std::optional<std::string>* values[] = {&u8_, &u16_, &u32_};
    // Counts the alias flags given. The test below refuses two ways of giving a value at once, an
    // alias together with HEXBYTES, and a command line with nothing to write. For example, --u8
    // with --u16 counts 2 and fails, while --width 2 with one word passes.
    int aliases = 0;
    for (const auto* value : values) aliases += *value ? 1 : 0;
    if (aliases + (width ? 1 : 0) > 1 || (aliases == 1 && !words_.empty()) || (aliases == 0 && words_.empty())) {
      throw UsageError("give either HEXBYTES or one of --u8, --u16 and --u32, or one VALUE with --width");
    }
    if (width) {
      // With --width the words are a single number rather than hex bytes, so a second word has no
      // meaning.
      if (words_.size() != 1) throw UsageError("--width takes one VALUE, not " + std::to_string(words_.size()));
      // The range belongs to the width, so a value too large for it is refused instead of losing
      // its high bytes in LittleEndian. With width 2, 0x1234 is written as the bytes 34 12.
      return LittleEndian(U32("VALUE", words_[0], UnsignedRangeOfWidth(*width)), *width);
    }
    for (size_t i = 0; i < std::size(kWidthAliases); ++i) {
      // At most one alias is set by now, so the first one found is the value to write.
      if (!*values[i]) continue;
      const uint32_t alias_width = kWidthAliases[i].width;
      return LittleEndian(U32(kWidthAliases[i].flag, **values[i], UnsignedRangeOfWidth(alias_width)), alias_width);
    }
    std::string bytes;
    // Words are joined in the order given, so "dead beef" and "deadbeef" write the same four
    // bytes.
    for (const std::string& text : words_) bytes += ParseHexBytes("HEXBYTES", text);
    return bytes;
  }

  WidthOption width_;
  std::string name_, offset_;
  std::vector<std::string> words_;  // HEXBYTES, or with --width the VALUE
  std::optional<std::string> u8_, u16_, u32_;
  bool force_ = false;
};

class WaitCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"wait", "Wait until card memory holds a value, or leaves it",
                                        "kavri wait NAME OFFSET VALUE [--width 1|2|4] [--change] [--timeout MS]"};

  explicit WaitCommand(CLI::App* app) : width_(app, "Bytes compared: 1, 2 or 4 (default 4)") {
    AddName(app, &name_);
    app->add_option("OFFSET", offset_, "Offset in the card's memory window")->required();
    app->add_option("VALUE", value_, "The value to wait for (or, with --change, to wait to leave)")->required();
    app->add_flag("--change", change_, "Wait until the memory differs from VALUE");
    app->add_option("--timeout", timeout_, "Give up after MS milliseconds, with exit status 3 (default: never)")
        ->type_name("MS");
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    const uint32_t offset = U32("OFFSET", offset_);
    // The width is settled before VALUE is parsed because it decides the range that VALUE must
    // fit.
    const uint32_t width = width_.Get().value_or(4);
    const uint32_t value = U32("VALUE", value_, UnsignedRangeOfWidth(width));
    // Without --timeout the wait has no limit. kTimeoutRange leaves KAVRI_INFINITE out, so a
    // number typed by the user cannot ask for that by accident.
    const uint32_t timeout_ms = timeout_ ? U32("--timeout", *timeout_, kTimeoutRange) : KAVRI_INFINITE;

    OpenDevice device(name);
    // The library is handed bytes to compare, not a number, so the value is laid out in the card's
    // byte order first.
    const std::string reference = LittleEndian(value, width);
    const auto length = static_cast<int32_t>(width);
    const int32_t status = change_
                               ? KavriWaitForMemChange(device.handle(), offset, length, reference.data(), timeout_ms)
                               : KavriWaitForMemValue(device.handle(), offset, length, reference.data(), timeout_ms);
    // A time-out or other failure throws here, past the Close below; the OpenDevice destructor
    // then ends the opening, and the wait's status remains the exit status.
    Check("wait on " + name + " at " + Hex(offset), status);
    device.Close();
    // Reached only after both the wait and the close have succeeded, so the message never precedes
    // a failure.
    out.Done(name + " at " + Hex(offset) + (change_ ? " differs from " : " holds ") +
                 Hex(value, static_cast<int>(2 * width)) + "\n",
             {{"device", name}, {"offset", offset}, {"width", width}, {"value", value}, {"change", change_}});
    return kExitSuccess;
  }

 private:
  WidthOption width_;
  std::string name_, offset_, value_;
  std::optional<std::string> timeout_;
  bool change_ = false;
};

}  // namespace

void AddMemoryCommands(CommandLine& command_line) {
  command_line.Add<ReadCommand>();
  command_line.Add<WriteCommand>();
  command_line.Add<WaitCommand>();
}

}  // namespace kavri::tool
