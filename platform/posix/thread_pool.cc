// The pool of parked threads behind CreateThread.
//
// A parked thread sleeps on its own word (a futex, through std::atomic's
// wait); whoever hands it a routine, or tells it to stop, writes the
// routine or the stop first and then sets the word with a release store.
// Threads that end by themselves (the pool was full, or stopping) put
// themselves on a list of finished threads, joined by the next thread
// creation or by StopThreadPool, so that every thread the pool made is
// joined, except one still in its routine when the pool stops. A thread whose
// routine has returned counts as returning until it has parked or put itself
// on that list; StopThreadPool waits for those first, since whoever waited on
// the routine may unload the library at once.
#include "thread_pool.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "driver_file.h"
#include "fork_locks.h"
#include "win32_errors.h"

namespace kavri::posix {
namespace {

struct Worker {
  pthread_t thread{};  // written by the thread itself before it first parks
  size_t stack_size = 0;
  std::shared_ptr<ThreadState> routine;  // handed over before `posted`
  bool stop = false;                     // written before `posted`
  std::atomic<uint32_t> posted{0};
};

struct Pool {
  std::mutex mu;                  // guards the rest but `returning`
  std::vector<Worker*> parked;    // the last parked is taken first
  std::vector<Worker*> finished;  // ended by themselves, not yet joined
  bool stopping = false;
  // Threads past their routine's end, not yet parked or finished: raised
  // before the routine's end is signalled, lowered under `mu`.
  std::atomic<size_t> returning{0};
  std::condition_variable none_returning;  // signalled when `returning` drops to 0 while stopping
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

// Parks `worker` after its routine; returns whether it was given another
// one (false: it must end).
bool Park(Worker* worker) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    const bool ends = p.stopping || p.parked.size() >= kMaxParkedThreads;
    if (ends) {
      p.finished.push_back(worker);
    } else {
      worker->posted.store(0, std::memory_order_relaxed);
      p.parked.push_back(worker);
    }
    if (p.returning.fetch_sub(1, std::memory_order_relaxed) == 1 && p.stopping) p.none_returning.notify_all();
    if (ends) return false;
  }
  worker->posted.wait(0, std::memory_order_acquire);
  return !worker->stop;
}

void* RunWorker(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  worker->thread = pthread_self();
  do {
    std::shared_ptr<ThreadState> state = std::move(worker->routine);
    SetLastError(ERROR_SUCCESS);
    state->start(state->param);
    EndThreadLinks();
    pool().returning.fetch_add(1, std::memory_order_relaxed);  // seen by whoever sees the routine's end
    state->done.Set(state->finished);
  } while (Park(worker));
  return nullptr;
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
  std::vector<Worker*> finished;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    auto fits =
        std::find_if(p.parked.rbegin(), p.parked.rend(), [needed](Worker* w) { return w->stack_size >= needed; });
    if (fits != p.parked.rend()) {
      worker = *fits;
      p.parked.erase(std::next(fits).base());
    } else {
      finished.swap(p.finished);
    }
  }
  if (worker != nullptr) {
    worker->routine = std::move(state);
    Post(worker);
    return 0;
  }
  JoinAll(finished);
  return StartNewWorker(std::move(state), needed);
}

void StopThreadPool() {
  Pool& p = pool();
  std::vector<Worker*> parked;
  std::vector<Worker*> finished;
  {
    std::unique_lock<std::mutex> lock(p.mu);
    p.stopping = true;
    p.none_returning.wait(lock, [&p] { return p.returning.load(std::memory_order_relaxed) == 0; });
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

void ThreadPoolBeforeFork() { pool().mu.lock(); }

void ThreadPoolAfterForkInParent() { pool().mu.unlock(); }

// The child has none of the parent's other threads: what the lists name
// does not exist there, and is let go unjoined.
void ThreadPoolAfterForkInChild() {
  Pool& p = pool();
  for (Worker* worker : p.parked) delete worker;
  for (Worker* worker : p.finished) delete worker;
  p.parked.clear();
  p.finished.clear();
  p.returning.store(0, std::memory_order_relaxed);
  p.mu.unlock();
}

}  // namespace kavri::posix
