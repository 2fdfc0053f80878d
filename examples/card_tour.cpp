// SPDX-License-Identifier: MIT
// card_tour: a client of the C++ front end (kavrimod.hpp). Lists the
// driver's devices, registers and opens a card, copies a block of card
// memory in and out, waits for a status word that another thread sets, and
// writes and reads ports. Try it without hardware:
//
//   c++ -std=c++17 card_tour.cpp $(pkg-config --cflags --libs kavrimod) -o card_tour
//   kavrimod-sim run -- ./card_tour
#include <chrono>
#include <cstdio>
#include <cstring>
#include <kavrimod.hpp>
#include <thread>

namespace {

constexpr uint32_t kStatusWord = 0x40;  // where the "card" reports it is ready
constexpr uint32_t kReady = 0x600DCAFE;

void ListDevices() {
  const kavrimod::Snapshot snapshot = kavrimod::Snapshot::Take();
  std::printf("%u device(s) in the table\n", snapshot.size());
  for (const kavrimod::DeviceRecord& device : snapshot) {
    std::printf("  %.*s: irq %u, phys 0x%08x, %u bytes, %zu port(s), %s\n", static_cast<int>(device.name().size()),
                device.name().data(), device.irq(), device.phys_addr(), device.mem_size(), device.ports().size(),
                device.is_open() ? "open" : "not open");
  }
}

void Tour() {
  std::printf("driver: %s\n", kavrimod::CheckVersion().c_str());
  kavrimod::RegisterDevice("tour", 0xD0000, 4096, 5, {0x300, 0x301});
  ListDevices();

  kavrimod::Device card = kavrimod::Device::Open("tour");
  const kavrimod::MemoryView memory = card.Memory();
  std::printf("window of %u bytes at 0x%08x\n", memory.size(), memory.base());

  const char block[] = "a block of card memory";
  char back[sizeof block] = {};
  memory.Write(0x100, block, sizeof block);
  memory.Read(0x100, back, sizeof back);
  std::printf("copied out and back: \"%s\"\n", back);

  // Stands in for the card: sets the status word a little later.
  std::thread card_side([&memory] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint8_t ready[] = {0xFE, 0xCA, 0x0D, 0x60};  // kReady, low byte first
    memory.Write(kStatusWord, ready, sizeof ready);
  });
  const bool held = card.WaitForValue(kStatusWord, kReady, std::chrono::seconds(10));
  card_side.join();
  std::printf("status word 0x%08x %s\n", kReady, held ? "seen" : "not seen within 10 s");

  card.WritePort(0x300, uint16_t{0xBEEF});
  std::printf("ports 0x300 and 0x301 read 0x%02x 0x%02x; as one 16-bit access 0x%04x\n", card.ReadPort<uint8_t>(0x300),
              card.ReadPort<uint8_t>(0x301), card.ReadPort<uint16_t>(0x300));

  card.Close();
  kavrimod::DiscardDevice("tour");
  if (!held) throw kavrimod::Error(make_error_code(kavrimod::Status::TIMEOUT), "waiting for the status word");
}

}  // namespace

int main() {
  try {
    Tour();
  } catch (const kavrimod::Error& error) {
    std::fprintf(stderr, "card_tour: %s (%.*s, status %d)\n", error.what(), static_cast<int>(error.name().size()),
                 error.name().data(), static_cast<int>(error.status()));
    return 1;
  }
  return 0;
}
