// SPDX-License-Identifier: MIT
// The handle table: every HANDLE the platform layer gives out names one typed
// object (a driver connection, a section, an event or a thread).
//
// A handle carries its slot's generation, so a closed handle, one closed and
// given out again, or a value that never was a handle is refused with
// ERROR_INVALID_HANDLE, as is a handle of the wrong type. Looking a handle up
// takes no lock and makes no system call: it pins the object with one atomic
// operation, and CloseHandle destroys the object only when the last pin is
// released, so an object stays valid for every call that found it.
//
// Each slot also holds one 32-bit word for its object (an event keeps its
// state there). The slot outlives every object it holds, so the word of an
// open handle can be read without pinning the object: ReadHandleWord checks
// the handle's generation before and after one acquire load of the word.
#ifndef KAVRIMOD_PLATFORM_LINUX_HANDLES_H_
#define KAVRIMOD_PLATFORM_LINUX_HANDLES_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "seam/win32.h"

namespace kavri::platform {

enum class ObjectKind { kDriver, kSection, kEvent, kThread };

// The base of every object behind a handle. Its destructor runs once, when
// the handle has been closed and no call still uses the object; it may run
// on any thread.
class Object {
 public:
  explicit Object(ObjectKind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ObjectKind kind() const { return kind_; }

  // The word of this object's handle slot. REQUIRES: the object is in the
  // table (InsertHandle has returned its handle).
  std::atomic<uint32_t>& word() { return *word_; }

 private:
  friend HANDLE InsertHandle(std::unique_ptr<Object> object, uint32_t word);

  const ObjectKind kind_;
  std::atomic<uint32_t>* word_ = nullptr;
};

struct HandleSlot;

// A pinned object: valid while this lives, even if its handle is closed
// meanwhile.
class PinnedObject {
 public:
  PinnedObject() = default;
  PinnedObject(HandleSlot* slot, Object* object) : slot_(slot), object_(object) {}
  PinnedObject(PinnedObject&& other) noexcept;
  PinnedObject& operator=(PinnedObject&& other) noexcept;
  ~PinnedObject();

  Object* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  void Release();

  HandleSlot* slot_ = nullptr;
  Object* object_ = nullptr;
};

// A pinned object of type T (which names its kind as T::kKind).
template <class T>
class Pinned {
 public:
  explicit Pinned(PinnedObject pin) : pin_(static_cast<PinnedObject&&>(pin)) {}
  T* operator->() const { return static_cast<T*>(pin_.get()); }
  T& operator*() const { return *static_cast<T*>(pin_.get()); }
  explicit operator bool() const { return static_cast<bool>(pin_); }

 private:
  PinnedObject pin_;
};

// Enters `object` into the table, its word set to `word`. Returns its new
// handle, or nullptr with the last error set to ERROR_NOT_ENOUGH_MEMORY when
// the table is full (the object is then destroyed).
HANDLE InsertHandle(std::unique_ptr<Object> object, uint32_t word = 0);

// Pins the object of `handle` if it is open and of `kind`; otherwise returns
// an empty pin and sets the last error to ERROR_INVALID_HANDLE.
PinnedObject LookupHandle(HANDLE handle, ObjectKind kind);

// The same for an object of any kind.
PinnedObject LookupAnyHandle(HANDLE handle);

struct HandleWord {
  bool found = false;  // the handle is open and of the kind asked for
  uint32_t word = 0;
};

// Reads the word of `handle`'s object if the handle is open and of `kind`;
// otherwise returns found = false and sets nothing (not even the last
// error). Takes no pin, no lock and no atomic read-modify-write: three
// acquire loads and the generation check.
HandleWord ReadHandleWord(HANDLE handle, ObjectKind kind);

template <class T>
Pinned<T> Lookup(HANDLE handle) {
  return Pinned<T>(LookupHandle(handle, T::kKind));
}

// CloseHandle: closes `handle`; its object goes when no call uses it any
// more. FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseObject(HANDLE handle);

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_HANDLES_H_
