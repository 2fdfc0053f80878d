// SPDX-License-Identifier: MIT
// The attributes of Clang's thread-safety analysis, as macros.
//
// With clang and -Wthread-safety the compiler checks that a field marked
// GUARDED_BY(mu) is touched only while `mu` is held, that a function marked
// REQUIRES(mu) is called only with it held, and that every lock taken is
// let go. Other compilers see nothing: each macro is then empty.
//
// A capability is a type whose objects are locks (CAPABILITY), or an object
// that holds one for its lifetime (SCOPED_CAPABILITY); see base/mutex.h.
#ifndef KAVRIMOD_BASE_THREAD_ANNOTATIONS_H_
#define KAVRIMOD_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KAVRI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVRI_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks; `name` shows in the compiler's messages.
#define CAPABILITY(name) KAVRI_THREAD_ANNOTATION(capability(name))
// On a class: an object holds the locks its constructor takes until it ends.
#define SCOPED_CAPABILITY KAVRI_THREAD_ANNOTATION(scoped_lockable)

// On a field: read or written only with `x` held.
#define GUARDED_BY(x) KAVRI_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is read or written only with `x` held.
#define PT_GUARDED_BY(x) KAVRI_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock: taken before (after) the named locks whenever both are held.
#define ACQUIRED_BEFORE(...) KAVRI_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KAVRI_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: called with the locks held, and returns with them held.
#define REQUIRES(...) KAVRI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: called without the locks (it takes them itself).
#define EXCLUDES(...) KAVRI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: returns with the locks held that it was called without
// (no argument: the object it is a member of).
#define ACQUIRE(...) KAVRI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: returns without the locks it was called with.
#define RELEASE(...) KAVRI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: takes the locks when it returns `result`.
#define TRY_ACQUIRE(...) KAVRI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function the analysis cannot follow (a lock taken in one function and
// let go in another that the system calls); each use says why.
#define NO_THREAD_SAFETY_ANALYSIS KAVRI_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KAVRIMOD_BASE_THREAD_ANNOTATIONS_H_
