// SPDX-License-Identifier: MIT
// Open, close, ownership of handles, the memory window, process detach and
// the end of a process.
#include <set>

#include "driver_fixture.h"
#include "kavrimod.h"

namespace kavri::sim::testing {
namespace {

using wire::Load32;

// Drives the driver in process as two clients, Alice and Bob, and checks who may open a device,
// use its handle and map its memory. Opening a device with memory takes two steps: the open
// request returns a grant holding a descriptor and a token, and FinishGrant, called with the
// client's mapping address, completes it or fails it. Closing, detaching, the end of a process and
// a reset each end openings, and the revokes of an outcome name the windows to take back. Results
// are cross-checked in the snapshot, where a device's record holds an open flag at offset 222, the
// owner's process id at 226 and the mapped address at 230. The fixture registers "dev" before each
// test, so it is record 0.
class SimOpeningTest : public SimDriverTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Register({.name = "dev", .mem_size = 0x1800, .phys_addr = 0xD0000000, .ports = {0x300}}), 0);
  }
};

TEST_F(SimOpeningTest, OpenGrantsTheWindowThenRecordsTheClientsAddress) {
  // Call sends the open request alone, which leaves the opening half done so that the state
  // between grant and answer can be examined.
  Reply first = Call(kAlice, kCodeOpen, OpenInput("dev", kAlice.pid));
  ASSERT_TRUE(first.outcome.grant.has_value());
  const Grant& grant = *first.outcome.grant;
  EXPECT_TRUE(grant.fd.valid());
  EXPECT_EQ(grant.size, 0x1800u);
  EXPECT_NE(grant.token, 0u);
  // Until the client has answered, the device is not shown open and nobody
  // else may take it.
  EXPECT_EQ(SnapshotWord(0, 222), 0u);
  // The pending open already reserves the device: Bob is refused and even Alice cannot discard it,
  // although the open flag still reads 0.
  EXPECT_EQ(Open(kBob, "dev").status, KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_EQ(Call(kAlice, kCodeDiscard, NameInput("dev")).status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);

  // The 0xEE filling makes sure that the zero status read below was written by FinishGrant and was
  // not there before.
  Bytes out(8, 0xEE);
  Outcome done = driver_.FinishGrant(kAlice, grant.token, 0x12345000, out.data());
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.returned, 8u);
  EXPECT_TRUE(done.revokes.empty());
  EXPECT_EQ(wire::LoadS32(out.data()), 0);
  // The answer is two words: the status in bytes 0 to 3 and the handle in bytes 4 to 7.
  const uint32_t handle = Load32(out.data() + 4);
  // The token becomes the handle, which is why revokes can be compared with either one in the
  // tests below.
  EXPECT_EQ(handle, grant.token);

  const Bytes snap = Snapshot();
  const uint8_t* r = Record(snap, 0);
  EXPECT_EQ(Load32(r + 222), 1u);
  EXPECT_EQ(Load32(r + 226), kAlice.pid);
  EXPECT_EQ(Load32(r + 230), 0x12345000u);
  Reply base = Call(kAlice, kCodeGetPhysMem, Word(handle));
  EXPECT_EQ(base.status(), 0);
  // The base reported is the address the client gave to FinishGrant, 0x12345000, and not the
  // 0xD0000000 the device was registered with.
  EXPECT_EQ(base.word(4), 0x12345000u);
  Reply size = Call(kAlice, kCodeGetMemSize, Word(handle));
  EXPECT_EQ(size.status(), 0);
  EXPECT_EQ(size.word(4), 0x1800u);
}

TEST_F(SimOpeningTest, AFailedMappingFailsTheOpenAndLeavesNothingOpen) {
  // A mapping address of 0 reports that the client could not map the window, so the open fails
  // with a memory error and the window granted in the first step is revoked.
  Opened failed = Open(kAlice, "dev", /*address=*/0);
  EXPECT_EQ(failed.status, KAVRI_STATUS_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(failed.revokes, std::vector<uint32_t>{failed.grant.token});
  EXPECT_EQ(SnapshotWord(0, 222), 0u);
  // The token would have become the handle had the open succeeded; after the failure it names
  // nothing.
  EXPECT_EQ(Call(kAlice, kCodeGetPhysMem, Word(failed.grant.token)).status(), KAVRI_STATUS_UNKNOWN_DEVICE);
  EXPECT_EQ(Open(kBob, "dev").status, 0);
}

TEST_F(SimOpeningTest, OpenRefusals) {
  EXPECT_EQ(Open(kAlice, "nope").status, KAVRI_STATUS_UNKNOWN_DEVICE);
  // The process id inside the request must match the peer that sends it; here Alice sends Bob's.
  Reply forged = Call(kAlice, kCodeOpen, OpenInput("dev", kBob.pid));
  EXPECT_FALSE(forged.outcome.grant.has_value());
  EXPECT_EQ(forged.status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR) << "a process id that is not the sender's";
  Opened opened = Open(kAlice, "dev");
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(Open(kBob, "dev").status, KAVRI_STATUS_DEVICE_ACCESS_ERROR) << "open for another process";
  // Openings are not counted per process: a second open by the owner is refused just like a
  // stranger's.
  EXPECT_EQ(Open(kAlice, "dev").status, KAVRI_STATUS_DEVICE_ACCESS_ERROR) << "already open for this process";
  EXPECT_EQ(SnapshotWord(0, 226), kAlice.pid);
}

TEST_F(SimOpeningTest, AHandleServesOnlyTheProcessThatOpenedIt) {
  Opened opened = Open(kAlice, "dev");
  ASSERT_EQ(opened.status, 0);
  const uint32_t h = opened.handle;
  // Each input begins with the handle, which lets the loop below swap in another one by
  // overwriting the first word.
  const struct {
    const char* label;
    uint32_t code;
    Bytes in;
  } requests[] = {
      {"close", kCodeClose, Word(h)},
      {"get_phys_mem", kCodeGetPhysMem, Word(h)},
      {"get_mem_size", kCodeGetMemSize, Word(h)},
      {"read_port", kCodeReadPort, ReadPortInput(h, 0x300, 1)},
      {"write_port", kCodeWritePort, WritePortInput(h, 0x300, 1, {7})},
      {"control", kCodeControl, Words(h, 1)},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(Call(kBob, r.code, r.in).status(), KAVRI_STATUS_UNKNOWN_DEVICE);
    // Handles never given out are refused the same way.
    for (uint32_t bogus : {0u, h ^ 0x10u, h + 1, 0xFFFFFFFFu}) {
      // The input is copied so that the table keeps the real handle. For a handle of 0x21 the
      // values tried would be 0, 0x31, 0x22 and 0xFFFFFFFF.
      Bytes in = r.in;
      wire::Store32(in.data(), bogus);
      EXPECT_EQ(Call(kAlice, r.code, in).status(), KAVRI_STATUS_UNKNOWN_DEVICE) << bogus;
    }
  }
  // The table includes close requests, so this also shows that neither Bob's close nor one with a
  // wrong handle ended Alice's opening.
  EXPECT_EQ(SnapshotWord(0, 222), 1u) << "still open for its owner";
  EXPECT_EQ(Call(kAlice, kCodeReadPort, ReadPortInput(h, 0x300, 1)).status(), 0);
}

TEST_F(SimOpeningTest, CloseRevokesTheWindowAndRetiresTheHandle) {
  Opened opened = Open(kAlice, "dev");
  ASSERT_EQ(opened.status, 0);
  Reply closed = Call(kAlice, kCodeClose, Word(opened.handle));
  EXPECT_EQ(closed.status(), 0);
  EXPECT_EQ(closed.outcome.revokes, std::vector<uint32_t>{opened.handle});
  EXPECT_EQ(SnapshotWord(0, 222), 0u);
  EXPECT_EQ(Close(kAlice, opened.handle), KAVRI_STATUS_UNKNOWN_DEVICE);
  // Reopening gives a handle that differs from every earlier one, so a stale
  // handle never names the new opening.
  std::set<uint32_t> seen{opened.handle};
  // Even rounds open as Bob and odd ones as Alice. The set starts with the first handle, so a
  // repeat of any of the 51 makes insert report false.
  for (int i = 0; i < 50; ++i) {
    Opened again = Open(i % 2 ? kAlice : kBob, "dev");
    ASSERT_EQ(again.status, 0);
    EXPECT_NE(again.handle, 0u);
    EXPECT_TRUE(seen.insert(again.handle).second) << again.handle;
    // In odd rounds Alice owns the device again, and her old handle is still refused: owning the
    // device does not revive it.
    EXPECT_EQ(Call(kAlice, kCodeGetMemSize, Word(opened.handle)).status(), KAVRI_STATUS_UNKNOWN_DEVICE);
    ASSERT_EQ(Close(i % 2 ? kAlice : kBob, again.handle), 0);
  }
}

TEST_F(SimOpeningTest, TheWindowKeepsItsContentFromOneOpenerToTheNext) {
  Opened first = Open(kAlice, "dev");
  ASSERT_EQ(first.status, 0);
  {
    // The inner block ends this Mapping before the device is closed, so what Bob sees later comes
    // from the window's own memory.
    Mapping map(first.grant.fd.get(), first.grant.size);
    ASSERT_NE(map.data(), nullptr);
    for (uint32_t i = 0; i < first.grant.size; ++i) ASSERT_EQ(map.data()[i], 0) << "zero at registration";
    map.data()[0] = 0xA5;
    // 0x17FF is the last byte of a window of 0x1800, so both ends of the memory are marked.
    map.data()[0x17FF] = 0x5A;
  }
  ASSERT_EQ(Close(kAlice, first.handle), 0);
  Opened second = Open(kBob, "dev");
  ASSERT_EQ(second.status, 0);
  {
    Mapping map(second.grant.fd.get(), second.grant.size);
    ASSERT_NE(map.data(), nullptr);
    EXPECT_EQ(map.data()[0], 0xA5);
    EXPECT_EQ(map.data()[0x17FF], 0x5A);
  }
  // A new registration under the same name starts from zero again.
  ASSERT_EQ(Close(kBob, second.handle), 0);
  // The order matters: the device is closed first, since an opened device cannot be discarded, and
  // its name is registered again only after the discard.
  ASSERT_EQ(Call(kAlice, kCodeDiscard, NameInput("dev")).status(), 0);
  ASSERT_EQ(Register({.name = "dev", .mem_size = 0x1800, .phys_addr = 0xD0000000}), 0);
  Opened third = Open(kAlice, "dev");
  Mapping map(third.grant.fd.get(), third.grant.size);
  ASSERT_NE(map.data(), nullptr);
  EXPECT_EQ(map.data()[0], 0);
}

TEST_F(SimOpeningTest, AClientCannotResizeTheWindowUnderOthers) {
  Opened opened = Open(kAlice, "dev");
  ASSERT_EQ(opened.status, 0);
  // ftruncate returns 0 on success, so both shrinking and growing must fail. Shrinking a mapped
  // file would make other processes fault with SIGBUS when they touch pages past its new end.
  EXPECT_NE(ftruncate(opened.grant.fd.get(), 0), 0);
  EXPECT_NE(ftruncate(opened.grant.fd.get(), 1 << 30), 0);
}

// Uses the base fixture directly, so "dev" is not registered and "ports" is record 0.
TEST_F(SimDriverTest, ADeviceWithoutMemoryOpensWithoutAWindow) {
  ASSERT_EQ(Register({.name = "ports", .mem_size = 0, .ports = {0x300}}), 0);
  Reply reply = Call(kAlice, kCodeOpen, OpenInput("ports", kAlice.pid));
  // With no memory there is nothing to map: the open completes in one step, and its reply already
  // carries the status and the handle.
  EXPECT_FALSE(reply.outcome.grant.has_value());
  ASSERT_EQ(reply.status(), 0);
  const uint32_t handle = reply.word(4);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(Call(kAlice, kCodeGetPhysMem, Word(handle)).word(4), 0u);
  EXPECT_EQ(Call(kAlice, kCodeGetMemSize, Word(handle)).word(4), 0u);
  EXPECT_EQ(SnapshotWord(0, 222), 1u);
  Reply closed = Call(kAlice, kCodeClose, Word(handle));
  EXPECT_EQ(closed.status(), 0);
  EXPECT_TRUE(closed.outcome.revokes.empty()) << "no window to revoke";
}

TEST_F(SimOpeningTest, ProcessDetachEndsOnlyTheSendersOpenings) {
  // Registration order fixes the records read below: "dev" is 0, "bobs" is 1 and "more" is 2.
  ASSERT_EQ(Register({.name = "bobs", .mem_size = 0x1000, .phys_addr = 0x1000}), 0);
  ASSERT_EQ(Register({.name = "more", .mem_size = 0, .phys_addr = 0}), 0);
  Opened a = Open(kAlice, "dev");
  Opened b = Open(kBob, "bobs");
  Opened c = Open(kAlice, "more");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  ASSERT_EQ(c.status, 0);
  const Bytes before = Snapshot();
  // The second word names the process to detach. Alice naming Bob is refused, and the whole
  // snapshot must stay equal, byte for byte.
  Reply forged = Call(kAlice, kCodeProcessDetach, Words(0, kBob.pid));
  EXPECT_EQ(forged.status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_TRUE(forged.outcome.revokes.empty());
  EXPECT_EQ(Snapshot(), before);

  Reply detach = Call(kAlice, kCodeProcessDetach, Words(0, kAlice.pid));
  EXPECT_EQ(detach.status(), 0);
  // Alice loses two openings, but "more" has no memory, so only the handle of "dev" appears in the
  // revokes.
  EXPECT_EQ(detach.outcome.revokes, std::vector<uint32_t>{a.handle}) << "only windows are revoked";
  const Bytes after = Snapshot();
  EXPECT_EQ(Load32(Record(after, 0) + 222), 0u);
  EXPECT_EQ(Load32(Record(after, 1) + 222), 1u);
  EXPECT_EQ(Load32(Record(after, 2) + 222), 0u);
  EXPECT_EQ(Close(kAlice, a.handle), KAVRI_STATUS_UNKNOWN_DEVICE);
  EXPECT_EQ(Call(kBob, kCodeGetMemSize, Word(b.handle)).status(), 0);
  // A process with nothing open detaches just as well.
  EXPECT_EQ(Call(kAlice, kCodeProcessDetach, Words(0, kAlice.pid)).status(), 0);
}

TEST_F(SimOpeningTest, ProcessDetachDuringAnOpenFailsThatOpen) {
  Reply first = Call(kAlice, kCodeOpen, OpenInput("dev", kAlice.pid));
  ASSERT_TRUE(first.outcome.grant.has_value());
  const uint32_t token = first.outcome.grant->token;
  ASSERT_EQ(Call(kAlice, kCodeProcessDetach, Words(0, kAlice.pid)).status(), 0);
  Bytes out(8);
  // The client's answer may arrive after its detach. It then gets an access error, and the token
  // comes back in the revokes so that the window already handed out is withdrawn.
  Outcome done = driver_.FinishGrant(kAlice, token, 0x40000000, out.data());
  EXPECT_EQ(wire::LoadS32(out.data()), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_EQ(done.revokes, std::vector<uint32_t>{token});
  EXPECT_EQ(SnapshotWord(0, 222), 0u);
  EXPECT_EQ(Open(kBob, "dev").status, 0);
}

TEST_F(SimOpeningTest, AGrantAnswerOfAnotherProcessOrTokenCompletesNothing) {
  Reply first = Call(kAlice, kCodeOpen, OpenInput("dev", kAlice.pid));
  ASSERT_TRUE(first.outcome.grant.has_value());
  const uint32_t token = first.outcome.grant->token;
  Bytes out(8);
  // A wrong answer must not use up the grant: after one from Bob and one with another token,
  // Alice's correct answer at the end still completes the open.
  driver_.FinishGrant(kBob, token, 0x40000000, out.data());
  EXPECT_EQ(wire::LoadS32(out.data()), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  driver_.FinishGrant(kAlice, token + 0x10, 0x40000000, out.data());
  EXPECT_EQ(wire::LoadS32(out.data()), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_EQ(SnapshotWord(0, 222), 0u);
  driver_.FinishGrant(kAlice, token, 0x40000000, out.data());
  EXPECT_EQ(wire::LoadS32(out.data()), 0);
}

TEST_F(SimOpeningTest, AProcessGoneEndsItsOpeningsPendingOrCompleteAndNobodyElses) {
  ASSERT_EQ(Register({.name = "bobs", .mem_size = 0, .phys_addr = 0}), 0);
  ASSERT_EQ(Register({.name = "late", .mem_size = 0x1000, .phys_addr = 0xE0000000}), 0);
  Opened a = Open(kAlice, "dev");
  Opened b = Open(kBob, "bobs");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  // Alice now has one complete opening and one still waiting for its answer, so ProcessGone has to
  // end both kinds.
  Reply pending = Call(kAlice, kCodeOpen, OpenInput("late", kAlice.pid));
  ASSERT_TRUE(pending.outcome.grant.has_value());
  EXPECT_TRUE(driver_.HasOpenings(kAlice.pid));

  driver_.ProcessGone(kAlice.pid);
  EXPECT_FALSE(driver_.HasOpenings(kAlice.pid));
  EXPECT_TRUE(driver_.HasOpenings(kBob.pid));
  const Bytes snap = Snapshot();
  EXPECT_EQ(Load32(Record(snap, 0) + 222), 0u);
  // The owner's process id is cleared together with the open flag.
  EXPECT_EQ(Load32(Record(snap, 0) + 226), 0u);
  EXPECT_EQ(Load32(Record(snap, 1) + 222), 1u);
  EXPECT_EQ(Load32(Record(snap, 1) + 226), kBob.pid);
  EXPECT_EQ(Call(kAlice, kCodeGetMemSize, Word(a.handle)).status(), KAVRI_STATUS_UNKNOWN_DEVICE);
  // The grant that was out when the process went completes nothing.
  Bytes out(8);
  Outcome late = driver_.FinishGrant(kAlice, pending.outcome.grant->token, 0x40000000, out.data());
  EXPECT_EQ(wire::LoadS32(out.data()), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_EQ(late.revokes, std::vector<uint32_t>{pending.outcome.grant->token});
  EXPECT_EQ(Open(kBob, "dev").status, 0);
  EXPECT_EQ(Open(kBob, "late").status, 0);
  driver_.ProcessGone(kAlice.pid);  // once more: nothing of anybody else ends
  EXPECT_EQ(Call(kBob, kCodeGetMemSize, Word(b.handle)).status(), 0);
}

// A reset discards every device, open or not, and the old handles name
// nothing from then on, not even the same device registered again.
TEST_F(SimOpeningTest, ResetDiscardsOpenDevicesAndRetiresTheirHandles) {
  Opened opened = Open(kAlice, "dev");
  ASSERT_EQ(opened.status, 0);
  Reply pending = Call(kBob, kCodeOpen, OpenInput("dev", kBob.pid));
  EXPECT_EQ(pending.status(), KAVRI_STATUS_DEVICE_ACCESS_ERROR) << "held by Alice";
  ASSERT_EQ(Register({.name = "two", .mem_size = 0x1000, .phys_addr = 0xE0000000}), 0);
  // Bob's open of "two" stays pending across the reset, next to Alice's complete opening of "dev".
  Reply begun = Call(kBob, kCodeOpen, OpenInput("two", kBob.pid));
  ASSERT_TRUE(begun.outcome.grant.has_value()) << "an open waiting for its mapping";

  driver_.Reset();

  // The first word of the snapshot reads 0 when no device is registered. The temporary snapshot
  // lives until the end of the full expression, so the pointer stays valid for the load.
  EXPECT_EQ(wire::Load32(Snapshot().data()), 0u) << "no devices";
  EXPECT_FALSE(driver_.HasOpenings(kAlice.pid));
  EXPECT_EQ(Call(kAlice, kCodeGetMemSize, Word(opened.handle)).status(), KAVRI_STATUS_UNKNOWN_DEVICE);
  Bytes out(8, 0xEE);
  // The outcome is ok although the open fails: the failure travels in the status word written to
  // the output.
  EXPECT_TRUE(driver_.FinishGrant(kBob, begun.outcome.grant->token, 0x50000000, out.data()).ok);
  EXPECT_EQ(wire::LoadS32(out.data()), KAVRI_STATUS_DEVICE_ACCESS_ERROR) << "the pending open fails";

  ASSERT_EQ(Register({.name = "dev", .mem_size = 0x1800, .phys_addr = 0xD0000000, .ports = {0x300}}), 0);
  Opened again = Open(kAlice, "dev");
  ASSERT_EQ(again.status, 0);
  EXPECT_NE(again.handle, opened.handle) << "a stale handle never names the new opening";
  EXPECT_EQ(Close(kAlice, opened.handle), KAVRI_STATUS_UNKNOWN_DEVICE);
  Mapping map(again.grant.fd.get(), again.grant.size);
  ASSERT_NE(map.data(), nullptr);
  EXPECT_EQ(map.data()[0], 0) << "a new window";
}

}  // namespace
}  // namespace kavri::sim::testing
