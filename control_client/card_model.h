// SPDX-License-Identifier: MIT
// A card model in C++: a program's stand-in for a card's firmware. It
// connects to a running simulator's control endpoint, takes the events it
// asks for of one device (port writes, port reads, which it answers, and
// writes to ranges of card memory), and writes card memory and port values
// as the card does.
//
//   kavri::sim::CardModel card(device_dir, "cmd0");
//   card.OnPortWrite([&](uint16_t port, uint32_t width, uint32_t value) {
//     if (port == 0x300) card.WriteValue(0x40, 1, 4);
//   });
//   card.Start();
//
// Handlers run on the model's own thread, one at a time, in the order the
// simulator saw the accesses (a client's memory writes before the port write
// that follows them, when the memory is watched). Set every handler before
// Start.
#ifndef KAVRIMOD_CONTROL_CLIENT_CARD_MODEL_H_
#define KAVRIMOD_CONTROL_CLIENT_CARD_MODEL_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_client/control_client.h"

namespace kavri::sim {

class CardModel {
 public:
  using PortWrite = std::function<void(uint16_t port, uint32_t width, uint32_t value)>;
  using PortRead = std::function<uint32_t(uint16_t port, uint32_t width)>;
  using MemoryWrite = std::function<void(uint32_t offset, const std::vector<uint8_t>& bytes)>;

  // Connects to the control endpoint in `device_dir` (twice: one connection
  // for the events, one for the model's own requests). Throws
  // std::runtime_error when there is none.
  CardModel(const std::string& device_dir, std::string device);
  // Stops.
  ~CardModel();
  CardModel(const CardModel&) = delete;
  CardModel& operator=(const CardModel&) = delete;

  void OnPortWrite(PortWrite handler) { port_write_ = std::move(handler); }
  // The value returned answers the read: it becomes the ports' value.
  void OnPortRead(PortRead handler) { port_read_ = std::move(handler); }
  // Called with the changed bytes of the range (from the first changed byte
  // to the last) and the offset of the first.
  void WatchMemory(uint32_t offset, uint32_t length, MemoryWrite handler);

  // Subscribes and starts the event thread. Throws std::runtime_error with
  // the simulator's reason when it refuses (unknown device, another model
  // answers the device's reads, a range past its memory).
  void Start();
  // Ends the subscription and joins the event thread.
  void Stop();

  // The card's own accesses; each throws std::runtime_error with the
  // simulator's reason when it refuses.
  void WriteMemory(uint32_t offset, const std::vector<uint8_t>& bytes);
  void WriteValue(uint32_t offset, uint32_t value, uint32_t width);
  std::vector<uint8_t> ReadMemory(uint32_t offset, uint32_t length);
  uint32_t ReadValue(uint32_t offset, uint32_t width);
  void SetPort(uint16_t port, uint32_t value, uint32_t width = 1);

 private:
  struct Watch {
    uint32_t offset;
    uint32_t length;
    MemoryWrite handler;
  };
  void Loop();

  const std::string device_;
  ControlClient events_;
  ControlClient requests_;
  PortWrite port_write_;
  PortRead port_read_;
  std::vector<Watch> watches_;
  std::thread thread_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_CONTROL_CLIENT_CARD_MODEL_H_
