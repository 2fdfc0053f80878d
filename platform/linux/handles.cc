// SPDX-License-Identifier: MIT
// The handle table and CloseHandle.
//
// Slots live in chunks that are allocated on demand and never freed, so a
// lookup may read any slot at any time. A slot's state word holds its
// generation (high 32 bits), a "closed" bit (free, or closed and waiting for
// its last pin) and its pin count; every change to it is one atomic
// operation. A handle value is (generation, index + 1) shifted left by two, so
// it is never NULL or INVALID_HANDLE_VALUE.
#include "handles.h"

#include <stdint.h>

#include <atomic>
#include <vector>

#include "fork_locks.h"
#include "win32_errors.h"

namespace kavri::platform {

struct HandleSlot {
  std::atomic<uint64_t> state;
  Object* object = nullptr;  // written before the state opens the slot
  // The object's kind and word, written before the state opens the slot;
  // ReadHandleWord reads them while the slot may be reused under it.
  std::atomic<ObjectKind> kind{ObjectKind::kDriver};
  std::atomic<uint32_t> word{0};
  uint32_t index = 0;
};

namespace {

constexpr int kChunkBits = 12;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kChunkCount = 256;
constexpr uint32_t kMaxSlots = kChunkSize * kChunkCount;
constexpr int kIndexFieldBits = 21;  // holds index + 1 up to kMaxSlots
static_assert((1u << kIndexFieldBits) > kMaxSlots);

constexpr int kPointerBits = static_cast<int>(sizeof(uintptr_t) * 8);
constexpr int kGenerationBits = kPointerBits - 2 - kIndexFieldBits < 32 ? kPointerBits - 2 - kIndexFieldBits : 32;
constexpr uint64_t kGenerationMask = (uint64_t{1} << kGenerationBits) - 1;

constexpr uint64_t kClosedBit = uint64_t{1} << 31;
constexpr uint64_t kPinMask = kClosedBit - 1;

uint64_t Generation(uint64_t state) { return state >> 32; }
uint64_t StateOf(uint64_t generation) { return (generation & 0xFFFFFFFFu) << 32; }

struct Table {
  Mutex mu;  // also held while a chunk is made
  std::vector<uint32_t> free GUARDED_BY(mu);
  uint32_t next_unused GUARDED_BY(mu) = 0;
};

// The chunks, made as they are first needed. Constant-initialised and
// trivially destructible, so a lookup reaches them without a guard at any
// time, also while the library unloads.
constinit std::atomic<HandleSlot*> chunks[kChunkCount] = {};

// Never destroyed: handles are still closed while the library unloads.
Table& table() {
  static Table* const t = [] {
    RegisterForkHandlers();
    return new Table();
  }();
  return *t;
}

HandleSlot* SlotAt(uint32_t index) {
  HandleSlot* chunk = chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index & (kChunkSize - 1)];
}

HANDLE MakeHandle(uint32_t index, uint64_t generation) {
  const uintptr_t value =
      ((static_cast<uintptr_t>(generation & kGenerationMask) << kIndexFieldBits) | static_cast<uintptr_t>(index + 1))
      << 2;
  return reinterpret_cast<HANDLE>(value);
}

// Finds the slot a handle value names, and the generation it carries.
// Inlined: it is most of a zero-time test of an event.
[[gnu::always_inline]] inline HandleSlot* DecodeHandle(HANDLE handle, uint64_t* generation) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if ((value & 3) != 0) return nullptr;
  value >>= 2;
  const uintptr_t index_field = value & ((uintptr_t{1} << kIndexFieldBits) - 1);
  const uintptr_t generation_field = value >> kIndexFieldBits;
  if (index_field == 0 || index_field > kMaxSlots || (generation_field & ~kGenerationMask) != 0) return nullptr;
  *generation = generation_field;
  return SlotAt(static_cast<uint32_t>(index_field - 1));
}

bool SameGeneration(uint64_t state, uint64_t generation) { return (Generation(state) & kGenerationMask) == generation; }

// Runs once per object: after it was closed and its last pin went.
void Destroy(HandleSlot* slot, uint64_t state) {
  Object* object = slot->object;
  slot->object = nullptr;
  delete object;
  slot->state.store(StateOf(Generation(state) + 1) | kClosedBit, std::memory_order_release);
  Table& t = table();
  MutexLock lock(t.mu);
  t.free.push_back(slot->index);
}

void Unpin(HandleSlot* slot) {
  const uint64_t before = slot->state.fetch_sub(1, std::memory_order_acq_rel);
  if ((before & kClosedBit) != 0 && (before & kPinMask) == 1) Destroy(slot, before);
}

}  // namespace

Mutex& HandleTableMutex() { return table().mu; }

PinnedObject::PinnedObject(PinnedObject&& other) noexcept : slot_(other.slot_), object_(other.object_) {
  other.slot_ = nullptr;
  other.object_ = nullptr;
}

PinnedObject& PinnedObject::operator=(PinnedObject&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = other.slot_;
    object_ = other.object_;
    other.slot_ = nullptr;
    other.object_ = nullptr;
  }
  return *this;
}

PinnedObject::~PinnedObject() { Release(); }

void PinnedObject::Release() {
  if (slot_ != nullptr) Unpin(slot_);
  slot_ = nullptr;
  object_ = nullptr;
}

HANDLE InsertHandle(std::unique_ptr<Object> object, uint32_t word) {
  Table& t = table();
  MutexLock lock(t.mu);
  uint32_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
  } else if (t.next_unused < kMaxSlots) {
    index = t.next_unused++;
    std::atomic<HandleSlot*>& chunk = chunks[index >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
      HandleSlot* slots = new HandleSlot[kChunkSize];
      for (uint32_t i = 0; i < kChunkSize; ++i) {
        slots[i].state.store(kClosedBit, std::memory_order_relaxed);
        slots[i].index = (index & ~(kChunkSize - 1)) + i;
      }
      chunk.store(slots, std::memory_order_release);
    }
  } else {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The chunk exists: it was made with the slot's first use.
  HandleSlot* slot = &chunks[index >> kChunkBits].load(std::memory_order_relaxed)[index & (kChunkSize - 1)];
  const uint64_t generation = Generation(slot->state.load(std::memory_order_relaxed));
  object->word_ = &slot->word;
  // Release, as every later store to the word: a reader that sees the new
  // kind or word also sees the generation the slot's last object left
  // behind (see ReadHandleWord).
  slot->word.store(word, std::memory_order_release);
  slot->kind.store(object->kind(), std::memory_order_release);
  slot->object = object.release();
  slot->state.store(StateOf(generation), std::memory_order_release);
  return MakeHandle(index, generation);
}

namespace {

// Pins the object of `handle` if it is open and `accept` takes its kind.
template <class Accept>
PinnedObject Pin(HANDLE handle, Accept accept) {
  uint64_t generation = 0;
  HandleSlot* slot = DecodeHandle(handle, &generation);
  if (slot != nullptr) {
    uint64_t state = slot->state.load(std::memory_order_acquire);
    while ((state & kClosedBit) == 0 && SameGeneration(state, generation) && (state & kPinMask) != kPinMask) {
      if (slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        if (accept(slot->object->kind())) return PinnedObject(slot, slot->object);
        Unpin(slot);
        break;
      }
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return PinnedObject();
}

}  // namespace

PinnedObject LookupHandle(HANDLE handle, ObjectKind kind) {
  return Pin(handle, [kind](ObjectKind k) { return k == kind; });
}

PinnedObject LookupAnyHandle(HANDLE handle) {
  return Pin(handle, [](ObjectKind) { return true; });
}

// The generation recheck makes the read safe against a slot reused under it:
// a new object's kind and word are stored (release) after the old object's
// destruction moved the generation on, so a reader that saw either of them
// sees the new generation in its second load of the state and refuses.
HandleWord ReadHandleWord(HANDLE handle, ObjectKind kind) {
  uint64_t generation = 0;
  HandleSlot* slot = DecodeHandle(handle, &generation);
  if (slot == nullptr) return {};
  const uint64_t before = slot->state.load(std::memory_order_acquire);
  if ((before & kClosedBit) != 0 || !SameGeneration(before, generation)) return {};
  if (slot->kind.load(std::memory_order_acquire) != kind) return {};
  const uint32_t value = slot->word.load(std::memory_order_acquire);
  if (!SameGeneration(slot->state.load(std::memory_order_relaxed), generation)) return {};
  return {true, value};
}

BOOL CloseObject(HANDLE handle) {
  uint64_t generation = 0;
  HandleSlot* slot = DecodeHandle(handle, &generation);
  if (slot != nullptr) {
    uint64_t state = slot->state.load(std::memory_order_acquire);
    while ((state & kClosedBit) == 0 && SameGeneration(state, generation)) {
      if (slot->state.compare_exchange_weak(state, state | kClosedBit, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        if ((state & kPinMask) == 0) Destroy(slot, state);
        return TRUE;
      }
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // namespace kavri::platform

BOOL WINAPI CloseHandle(HANDLE object) { return kavri::platform::CloseObject(object); }
