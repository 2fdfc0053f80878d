// SPDX-License-Identifier: MIT
// Random requests, sizes and grant answers from several processes: the
// driver must neither crash nor break its table's invariants. Bounded and
// deterministic (fixed seed).
#include <random>
#include <set>

#include "driver_fixture.h"
#include "snapshot_invariants.h"
#include "kavrimod.h"

namespace kavri::sim::testing {
namespace {

using wire::Load32;

// Drives one driver with 30000 random requests from three processes and checks snapshots of its
// table as it goes. Wholly random bytes would seldom get past the first checks, so each step
// starts from a known shape, now and then spoils the code or a size, fills the input mostly with
// small bytes and lets Poke plant plausible names, handles and sizes. A grant is answered in the
// same step, and handles from successful opens feed later requests.
class SimFuzzTest : public SimDriverTest {
 protected:
  std::mt19937 rng_{20240607};
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  // Starts with 0, so there is an entry to pick before the first open succeeds.
  std::vector<uint32_t> handles_{0};

  void Poke(uint8_t* in, uint32_t size) {
    static const char* kNames[] = {"a", "b", "c", "dd", "e", "f", "g", "h", "i", ""};
    const uint32_t h = handles_[Pick(static_cast<uint32_t>(handles_.size()))];
    switch (Pick(6)) {
      case 0:  // a name at offset 0 or 9
        if (size >= 9) PutName(in, kNames[Pick(10)]);
        if (size >= 18 && Pick(2)) PutName(in + 9, kNames[Pick(10)]);
        break;
      case 1:  // a handle we have seen
        if (size >= 4) wire::Store32(in, h);
        break;
      case 2:  // small sizes and port numbers
        // Gives 0, 0x800 or 0x1000. The size tests here keep each four-byte store inside the
        // input.
        if (size >= 25) wire::Store32(in + 17, Pick(3) * 0x800);
        if (size >= 29) wire::Store32(in + 25, Pick(40));
        if (size >= 10) wire::Store32(in + 6, Pick(5));
        break;
      default:
        break;
    }
  }
};

TEST_F(SimFuzzTest, RandomRequestsKeepTheTableConsistent) {
  const Peer peers[] = {kAlice, kBob, {300, 1000}};
  Bytes in(5000), out(5000);
  for (int step = 0; step < 30000; ++step) {
    const Peer& peer = peers[Pick(3)];
    const Shape& shape = kShapes[Pick(15)];
    uint32_t code = shape.code, in_size = shape.in_size, out_size = shape.out_size;
    // One step in twenty gets a random code, one a random input size and one a random output size;
    // the other seventeen keep the shape.
    switch (Pick(20)) {
      case 0:
        code = static_cast<uint32_t>(rng_());
        break;
      case 1:
        in_size = Pick(300);
        break;
      case 2:
        out_size = Pick(2000);
        break;
      default:
        break;
    }
    // About three bytes in four are 0, 1 or 2, which keeps many fields small.
    for (uint32_t i = 0; i < in_size; ++i) in[i] = static_cast<uint8_t>(Pick(4) == 0 ? rng_() : Pick(3));
    Poke(in.data(), in_size);
    // A random process id would rarely be the sender's and the open would be refused, so three
    // times in four the right one is put after the 9-byte name.
    if (code == kCodeOpen && in_size == 13 && Pick(4) != 0) wire::Store32(in.data() + 9, peer.pid);
    if (code == kCodeProcessDetach && in_size == 8 && Pick(2)) wire::Store32(in.data() + 4, peer.pid);
    Outcome outcome = driver_.Serve(peer, code, in.data(), in_size, out_size, out.data());
    if (outcome.grant) {
      const uint32_t token = outcome.grant->token;
      Bytes stray(8);
      // A stray answer (another process, another token) completes nothing...
      if (Pick(8) == 0) driver_.FinishGrant(peers[Pick(3)], static_cast<uint32_t>(rng_()), 0x1000, stray.data());
      // ...and the transport always finishes the grant it delivered.
      const uint32_t address = Pick(5) == 0 ? 0 : static_cast<uint32_t>(rng_()) | 1;
      // Address 0 reports a failed mapping, and the | 1 keeps the other answers from being 0 by
      // chance. The new outcome replaces the first, so the check below sees how the open ended.
      outcome = driver_.FinishGrant(peer, token, address, out.data());
    }
    if (outcome.ok && out_size >= 8 && (code == kCodeOpen) && Load32(out.data()) == 0) {
      // Handles stay listed after a close or the end of their process, so later steps also send
      // stale ones.
      handles_.push_back(Load32(out.data() + 4));
    }
    if (Pick(100) == 0) driver_.ProcessGone(peers[Pick(3)].pid);
    if (Pick(50) == 0) {
      const Shape& declined = kShapes[Pick(15)];
      const Outcome refused = driver_.Decline(peer, declined.code, declined.in_size, declined.out_size, out.data());
      ASSERT_TRUE(refused.ok && !refused.grant && refused.revokes.empty());
      ASSERT_EQ(wire::LoadS32(out.data()), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
    }
    if (step % 100 == 0) {
      Bytes snap = Snapshot();
      CheckInvariants(snap, kMaxWindow);
      // A fatal failure inside CheckInvariants returns only from that function, so the loop has to
      // stop itself.
      if (HasFatalFailure()) return;
    }
  }
  // The last check in the loop is at step 29900; this one covers the 99 steps after it.
  CheckInvariants(Snapshot(), kMaxWindow);
}

}  // namespace
}  // namespace kavri::sim::testing
