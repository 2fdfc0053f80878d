// SPDX-License-Identifier: MIT
// The pool of parked threads behind CreateThread.
//
// A parked thread sleeps on its own word (a futex, through std::atomic's
// wait); whoever hands it work (a routine, a thread to join, or the stop)
// writes the work first and then sets the word with a release store.
//
// Where a thread goes after its routine is decided under the pool's lock
// before the routine's handle is signalled, so that a thread is always
// either in its routine or where StopThreadPool finds it:
// - parked, on `parked`, while fewer than kMaxParkedThreads are (the
//   joiner counts as parked);
// - else it ends, on `ended` with its routine. One parked thread at a time,
//   the joiner, joins the threads on `ended` in turn, signals each one's
//   routine's handle once it is gone (as a Win32 thread's handle is signalled
//   once the thread has ended), and parks again;
// - once the pool stops, the joiner ends on `finished` for StopThreadPool to
//   join, and a thread that leaves its routine ends detached: nobody waits
//   for it.
// A thread whose routine a join ran is counted in `taken_by_joins` from the
// join's taking until the thread finds it taken, since its handle is
// signalled before: StopThreadPool waits for the count to fall to 0, and such
// a thread ends on `finished` once the pool stops.
#include "thread_pool.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "driver_file.h"
#include "fork_locks.h"
#include "win32_errors.h"

namespace kavri::platform {
namespace {

// A parked thread's next work, handed over before `posted`.
struct Worker {
  pthread_t thread{};  // written by the thread itself before it is on a list
  size_t stack_size = 0;
  std::shared_ptr<ThreadState> routine;  // a routine to run; on `ended`, the one it ran
  bool join = false;                     // or: join the threads on `ended`
  bool stop = false;                     // or: end
  std::atomic<uint32_t> posted{0};
};

struct Pool {
  Mutex mu;
  CondVar idle;                                  // notified when the joiner parks again, or taken_by_joins falls
  std::vector<Worker*> parked GUARDED_BY(mu);    // the last parked is taken first
  std::vector<Worker*> ended GUARDED_BY(mu);     // ended with the pool full, not yet joined
  std::vector<Worker*> finished GUARDED_BY(mu);  // ended while the pool stops, not yet joined
  bool joining GUARDED_BY(mu) = false;           // a thread taken from `parked` joins `ended`
  int taken_by_joins GUARDED_BY(mu) = 0;         // threads handed a routine that a join ran
  bool stopping GUARDED_BY(mu) = false;
};

// Never destroyed: threads still end while the process exits.
Pool& pool() {
  static Pool* const p = new Pool();
  return *p;
}

size_t StackSize(SIZE_T requested) {
  static const size_t default_size = [] {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_attr_init(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return size;
  }();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = std::max({static_cast<size_t>(requested), static_cast<size_t>(PTHREAD_STACK_MIN), default_size});
  return (size + page - 1) / page * page;
}

void Post(Worker* worker) {
  worker->posted.store(1, std::memory_order_release);
  worker->posted.notify_one();
}

enum class Next {
  kPark,         // on `parked`: wait for work
  kEnd,          // on `ended` or `finished`: another thread joins it
  kEndDetached,  // the pool has stopped: signal `routine` and go
};

// Decides where `worker` goes after its routine (`routine`, whose handle is
// not signalled yet), after joining the threads on `ended` (`was_joiner`),
// or after finding that a join ran its routine (`routine` empty).
Next Leave(Pool& p, Worker* worker, std::shared_ptr<ThreadState>& routine, bool was_joiner, bool taken_by_join)
    REQUIRES(p.mu) {
  if (was_joiner || taken_by_join) {
    if (was_joiner) p.joining = false;
    if (taken_by_join) --p.taken_by_joins;
    p.idle.NotifyAll();
    if (p.stopping) {
      p.finished.push_back(worker);
      return Next::kEnd;
    }
  }
  if (p.stopping) {
    pthread_detach(worker->thread);
    return Next::kEndDetached;
  }
  if (p.parked.size() + (p.joining ? 1 : 0) < kMaxParkedThreads) {
    worker->posted.store(0, std::memory_order_relaxed);
    p.parked.push_back(worker);
    return Next::kPark;
  }
  worker->routine = std::move(routine);
  p.ended.push_back(worker);
  if (!p.joining) {
    Worker* joiner = p.parked.back();
    p.parked.pop_back();
    p.joining = true;
    joiner->join = true;
    Post(joiner);
  }
  return Next::kEnd;
}

void SignalEnd(const std::shared_ptr<ThreadState>& routine) {
  if (routine != nullptr) routine->done.Set(routine->finished);
}

// Joins the threads on `ended` until there are none, and signals their
// routines' handles; lets go of the pool's lock while it joins, and holds
// it again on return, with `ended` empty.
void JoinEnded(Pool& p) REQUIRES(p.mu) {
  while (!p.ended.empty()) {
    Worker* ended = p.ended.back();
    p.ended.pop_back();
    p.mu.Unlock();
    pthread_join(ended->thread, nullptr);
    SignalEnd(ended->routine);
    delete ended;
    p.mu.Lock();
  }
}

void* RunWorker(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  Pool& p = pool();
  worker->thread = pthread_self();
  std::shared_ptr<ThreadState> routine = std::move(worker->routine);
  bool was_joiner = false;
  for (;;) {
    bool taken_by_join = false;
    if (routine != nullptr && routine->Take()) {
      SetLastError(ERROR_SUCCESS);
      routine->start(routine->param);
      EndThreadLinks();
    } else if (routine != nullptr) {
      routine.reset();
      taken_by_join = true;
    }
    Next next;
    {
      MutexLock lock(p.mu);
      if (was_joiner) JoinEnded(p);
      next = Leave(p, worker, routine, was_joiner, taken_by_join);
    }
    if (next == Next::kEnd) return nullptr;
    SignalEnd(routine);
    if (next == Next::kEndDetached) {
      delete worker;
      return nullptr;
    }
    routine.reset();
    if (!Latch::SpinBriefly(worker->posted)) worker->posted.wait(0, std::memory_order_acquire);
    if (worker->stop) return nullptr;
    was_joiner = std::exchange(worker->join, false);
    routine = std::move(worker->routine);
  }
}

void JoinAll(const std::vector<Worker*>& workers) {
  for (Worker* worker : workers) {
    pthread_join(worker->thread, nullptr);
    delete worker;
  }
}

int StartNewWorker(std::shared_ptr<ThreadState> state, size_t stack_size) {
  auto* worker = new Worker();
  worker->stack_size = stack_size;
  worker->routine = std::move(state);
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error != 0) {
    delete worker;
    return error;
  }
  error = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t id{};
  if (error == 0) error = pthread_create(&id, &attr, RunWorker, worker);
  pthread_attr_destroy(&attr);
  if (error != 0) delete worker;
  return error;
}

}  // namespace

int StartThread(std::shared_ptr<ThreadState> state, SIZE_T stack_size) {
  Pool& p = pool();
  RegisterForkHandlers();
  const size_t needed = StackSize(stack_size);
  Worker* worker = nullptr;
  {
    MutexLock lock(p.mu);
    auto fits =
        std::find_if(p.parked.rbegin(), p.parked.rend(), [needed](Worker* w) { return w->stack_size >= needed; });
    if (fits != p.parked.rend()) {
      worker = *fits;
      p.parked.erase(std::next(fits).base());
    }
  }
  if (worker == nullptr) return StartNewWorker(std::move(state), needed);
  worker->routine = std::move(state);
  Post(worker);
  return 0;
}

bool WaitForThread(ThreadState& state, DWORD milliseconds) {
  bool mine = false;
  if (milliseconds == INFINITE && state.default_stack && !Latch::IsSet(state.finished)) {
    Pool& p = pool();
    MutexLock lock(p.mu);
    mine = state.Take();
    if (mine) ++p.taken_by_joins;
  }
  if (!mine) return state.done.Wait(state.finished, milliseconds, /*spin_first=*/true);
  const DWORD joiner_error = GetLastError();
  SetLastError(ERROR_SUCCESS);
  state.start(state.param);
  SetLastError(joiner_error);
  state.done.Set(state.finished);
  return true;
}

void StopThreadPool() {
  Pool& p = pool();
  std::vector<Worker*> parked;
  std::vector<Worker*> finished;
  {
    MutexLock lock(p.mu);
    p.stopping = true;
    while (p.joining || p.taken_by_joins != 0) p.idle.Wait(p.mu);
    parked.swap(p.parked);
    finished.swap(p.finished);
  }
  for (Worker* worker : parked) {
    worker->stop = true;
    Post(worker);
  }
  JoinAll(parked);
  JoinAll(finished);
}

// The fork handler takes the pool's lock here and lets go of it in one of
// the two below, which the system calls after the fork: the analysis sees
// each function alone, so these three go unchecked.
void ThreadPoolBeforeFork() NO_THREAD_SAFETY_ANALYSIS { pool().mu.Lock(); }

void ThreadPoolAfterForkInParent() NO_THREAD_SAFETY_ANALYSIS { pool().mu.Unlock(); }

// The child has none of the parent's other threads: what the lists name
// does not exist there, and is let go unjoined.
void ThreadPoolAfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
  Pool& p = pool();
  for (Worker* worker : p.parked) delete worker;
  for (Worker* worker : p.ended) delete worker;
  for (Worker* worker : p.finished) delete worker;
  p.parked.clear();
  p.ended.clear();
  p.finished.clear();
  p.joining = false;
  p.taken_by_joins = 0;
  p.mu.Unlock();
}

}  // namespace kavri::platform
