// SPDX-License-Identifier: MIT
// A driver model and helpers that send it requests built from their
// documented layouts.
#ifndef KAVRIMOD_TESTS_SIM_DRIVER_FIXTURE_H_
#define KAVRIMOD_TESTS_SIM_DRIVER_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "request_builders.h"

namespace kavri::sim::testing {

// Gives tests a driver of their own and turns a request into one call. Call sizes the output from
// the kShapes table, or takes 4 bytes for a code not listed there, and passes it to the driver.
// Open adds the second step that a device with memory needs: it takes the grant and answers it
// with an address through FinishGrant. Snapshot reads the table back, and Mapping lets a test look
// into the memory behind a grant.
inline uint32_t OutSize(uint32_t code) {
  for (const Shape& s : kShapes) {
    if (s.code == code) return s.out_size;
  }
  return 4;
}

struct Reply {
  Outcome outcome;
  Bytes out;
  // Reads the first four output bytes, so it means something only if the call wrote its output.
  // After a failed call they still hold the 0xEE fill.
  int32_t status() const { return wire::LoadS32(out.data()); }
  uint32_t word(size_t offset) const { return wire::Load32(out.data() + offset); }
};

struct Opened {
  int32_t status = -1;
  uint32_t handle = 0;
  Grant grant;  // size 0 when none was given
  std::vector<uint32_t> revokes;
};

class SimDriverTest : public ::testing::Test {
 public:
  static constexpr uint32_t kMaxWindow = 1u << 20;

 protected:
  static DriverOptions Options() {
    DriverOptions options;
    options.max_window_size = kMaxWindow;
    return options;
  }

  SimDriverTest() : driver_(Options()) {}
  // Lets a derived fixture run the driver under other options.
  explicit SimDriverTest(const DriverOptions& options) : driver_(options) {}

  Reply Call(const Peer& peer, uint32_t code, const Bytes& in) {
    Reply reply;
    // The fill makes bytes the driver did not write stand out from zeros it did write.
    reply.out.assign(OutSize(code), 0xEE);
    reply.outcome = driver_.Serve(peer, code, in.data(), static_cast<uint32_t>(in.size()),
                                   static_cast<uint32_t>(reply.out.size()), reply.out.data());
    return reply;
  }

  int32_t Register(const DeviceFields& fields) { return Call(kAlice, kCodeRegister, RegisterInput(fields)).status(); }

  // Opens `name` for `peer`, answering a grant with `address`.
  Opened Open(const Peer& peer, const std::string& name, uint32_t address = 0x40000000) {
    Reply first = Call(peer, kCodeOpen, OpenInput(name, peer.pid));
    Opened opened;
    if (first.outcome.grant) {
      // The grant must be moved out before the next line replaces the outcome that holds it.
      // Opened then owns the descriptor, so a test can map the window later.
      opened.grant = std::move(*first.outcome.grant);
      // The final reply goes into the same buffer, so the status and handle below are read alike
      // with or without a grant.
      first.outcome = driver_.FinishGrant(peer, opened.grant.token, address, first.out.data());
    }
    EXPECT_TRUE(first.outcome.ok);
    opened.status = first.status();
    // Use the handle only when status is 0.
    opened.handle = first.word(4);
    opened.revokes = first.outcome.revokes;
    return opened;
  }

  int32_t Close(const Peer& peer, uint32_t handle) { return Call(peer, kCodeClose, Word(handle)).status(); }

  Bytes Snapshot() {
    Reply reply = Call(kAlice, kCodeSnapshot, Word(0));
    EXPECT_EQ(reply.status(), 0);
    return reply.out;
  }

  // A 32-bit field of record k of a fresh snapshot.
  uint32_t SnapshotWord(size_t k, size_t offset) {
    // The copy must stay alive while Load32 reads, as Record points into it.
    const Bytes snap = Snapshot();
    return wire::Load32(Record(snap, k) + offset);
  }

  Driver driver_;
  const Peer kAlice{100, 1000};
  const Peer kBob{200, 1000};
};

// Maps a granted window to look at what it holds.
class Mapping {
 public:
  Mapping(int fd, size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A failed mapping shows as null from data(), which tests must check before they touch the
    // memory.
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~Mapping() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  uint8_t* data() const { return base_; }

 private:
  uint8_t* base_;
  size_t size_;
};

}  // namespace kavri::sim::testing

#endif  // KAVRIMOD_TESTS_SIM_DRIVER_FIXTURE_H_
