// kavri's commands, each with its arguments already read and checked. Every
// command returns the exit status; a failure of the library comes out as a
// ToolFailure (errors.h). A command that needs an open device opens it, acts
// and closes it within the one run.
#ifndef KAVRIMOD_TOOLS_KAVRI_COMMANDS_H_
#define KAVRIMOD_TOOLS_KAVRI_COMMANDS_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace kavri::tool {

struct ListArgs {
  bool json = false;
  std::string save_path;  // empty: do not save
  std::string from_path;  // empty: take a snapshot from the driver
};
int RunList(const ListArgs& args);

struct RegisterArgs {
  std::string name;
  uint32_t phys_addr = 0;
  uint32_t mem_size = 0;
  uint16_t irq = 0;
  std::vector<uint32_t> ports;  // none of them 0
};
int RunRegister(const RegisterArgs& args);
int RunDiscard(const std::string& name);
int RunRename(const std::string& name, const std::string& new_name);

struct ReadArgs {
  std::string name;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t width = 0;  // 1, 2 or 4: read one value of that width; 0: dump `length` bytes
  bool json = false;
};
int RunRead(const ReadArgs& args);
// Prints what a read got, as RunRead does: a dump, one value, or JSON.
void PrintRead(const ReadArgs& args, const std::vector<uint8_t>& data);

struct WriteArgs {
  std::string name;
  uint32_t offset = 0;
  std::string bytes;  // what to write, in order (a value already in little-endian order)
};
int RunWrite(const WriteArgs& args);

struct WaitArgs {
  std::string name;
  uint32_t offset = 0;
  uint32_t value = 0;
  uint32_t width = 4;
  bool change = false;      // wait until the memory differs from `value`
  uint32_t timeout_ms = 0;  // KAVRI_INFINITE: no time-out
};
int RunWait(const WaitArgs& args);

int RunInport(const std::string& name, uint16_t port, uint32_t width);
int RunOutport(const std::string& name, uint16_t port, uint32_t width, uint32_t value);
int RunControl(const std::string& name, int32_t value);

int RunTraceLevel(std::optional<int32_t> level);
int RunTraceFlush();
int RunTraceDump(bool follow);

int RunVersion(bool json);
int RunError(int32_t code);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_COMMANDS_H_
