// SPDX-License-Identifier: MIT
// The figures of a client of libkavrimod.so and a simulator, each beside a
// reference measured here, in the same run. Run it under a simulator whose
// window limit is at least 64 MiB:
//   kavrimod-sim run --max-window-size 67108864 -- client_figures TRANSPORT
// TRANSPORT only labels the rows. With a DATA file after it, it also appends
// the series bench/figures.py draws, one line each, tab-separated:
//   latency     TRANSPORT  SERIES  the microseconds of quantiles 0.001 to 0.999
//   throughput  TRANSPORT  threads|processes  SERIES  COUNT  requests/s
// With `--count-requests START_NS END_NS` it is one of the client processes
// of the requests/s rows instead: it counts requests between the two
// CLOCK_MONOTONIC times and prints the count.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "kavrimod.h"

// Registers and opens one device with a 64 MiB window, then prints rows that set each library
// figure beside a reference or a goal. Per-call times go from Samples through Quantile to Row,
// while throughput comes from counting calls up to a deadline. All groups share the handle and
// base that main fills in, so none can run before main has opened the device. For the process rows
// the program starts itself again with --count-requests, and such a child only counts and prints.
extern char** environ;

namespace {

using kavri::bench::MissingRow;
using kavri::bench::NowNs;
using kavri::bench::Quantile;
using kavri::bench::Row;

constexpr uint32_t kWindowSize = 64u << 20;
// A multiple of 4, so the waits work on an aligned 32-bit word of the window.
constexpr uint32_t kWaitOffset = 128;
// At 20000 samples the p99 is the sorted sample at index 19800, with 199 samples above it.
constexpr int kRoundTrips = 20000;

std::string transport;
FILE* data = nullptr;  // the series for the pictures, when asked for
uint32_t handle = 0;
// The window's address in this process, in 32 bits. CopyRows turns it into a pointer, so the
// device stays open until the last row is printed.
uint32_t base = 0;

std::string Label(const std::string& what) { return what + " (" + transport + ")"; }

// Returns only on status 0, so callers use their output values without a further test. On any
// other status the whole process ends, even when the caller is a waiter thread.
void Check(int32_t status, const char* what) {
  if (status == 0) return;
  char text[64];
  KavriGetErrorText(status, text, sizeof text);
  fprintf(stderr, "client_figures: %s: %s (status %d)\n", what, text, status);
  exit(1);
}

void SleepNs(double ns) {
  // tv_nsec has to stay below one second, so the time is split: 1.5e9 ns becomes 1 s and 500000000
  // ns.
  timespec t{static_cast<time_t>(ns / 1e9), static_cast<long>(static_cast<int64_t>(ns) % 1000000000)};
  nanosleep(&t, nullptr);
}

// Times `call` `count` times, one sample each.
template <class Call>
std::vector<double> Samples(int count, Call call) {
  // Allocated before the first clock reading, so no sample includes the growth of the vector.
  std::vector<double> samples(count);
  for (double& s : samples) {
    const double start = NowNs();
    call();
    s = NowNs() - start;
  }
  return samples;
}

// A bare seqpacket echo: a socket pair with a thread that sends back each
// message, the raw form of the socket transport.
class SocketEcho {
 public:
  SocketEcho() {
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_);
    echo_ = std::thread([this] {
      uint8_t message[64];
      for (;;) {
        const ssize_t n = recv(fds_[1], message, sizeof message, 0);
        if (n <= 0 || send(fds_[1], message, static_cast<size_t>(n), 0) != n) return;
      }
    });
  }
  ~SocketEcho() {
    shutdown(fds_[0], SHUT_RDWR);
    echo_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  std::thread& thread() { return echo_; }
  void RoundTrip() {
    uint8_t message[24] = {1};
    send(fds_[0], message, sizeof message, 0);
    recv(fds_[0], message, sizeof message, 0);
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread echo_;
};

// A bare shared-memory spin round trip: two threads that answer each other
// through one word, both spinning.
class SpinEcho {
 public:
  SpinEcho() {
    echo_ = std::thread([this] {
      uint32_t seen = 0;
      for (;;) {
        uint32_t now;
        while ((now = request_.load(std::memory_order_acquire)) == seen) {
        }
        if (now == kStop) return;
        seen = now;
        reply_.store(now, std::memory_order_release);
      }
    });
  }
  ~SpinEcho() {
    request_.store(kStop, std::memory_order_release);
    echo_.join();
  }
  std::thread& thread() { return echo_; }
  void RoundTrip() {
    const uint32_t n = ++sequence_;
    request_.store(n, std::memory_order_release);
    while (reply_.load(std::memory_order_acquire) != n) {
    }
  }

 private:
  static constexpr uint32_t kStop = 0xFFFFFFFF;
  // Each word has a cache line of its own, so a store to one does not disturb the thread that
  // spins on the other.
  alignas(64) std::atomic<uint32_t> request_{0};
  alignas(64) std::atomic<uint32_t> reply_{0};
  uint32_t sequence_ = 0;
  std::thread echo_;
};

// A latency series: its quantiles in steps of 0.001, in microseconds.
void LatencyData(const char* series, std::vector<double> samples) {
  if (data == nullptr) return;
  std::sort(samples.begin(), samples.end());
  fprintf(data, "latency\t%s\t%s", transport.c_str(), series);
  for (int q = 1; q < 1000; ++q) fprintf(data, "\t%.3f", samples[samples.size() * q / 1000] / 1e3);
  fprintf(data, "\n");
}

void ThroughputData(const char* clients, const char* series, int count, double per_second) {
  if (data != nullptr)
    fprintf(data, "throughput\t%s\t%s\t%s\t%d\t%.0f\n", transport.c_str(), clients, series, count, per_second);
}

void ReadPort() {
  uint8_t value;
  Check(KavriReadPort(handle, 0x500, 1, &value), "read port");
}

// The threads of a process now.
std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> tasks;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    tasks.push_back(static_cast<pid_t>(std::stol(it->path().filename())));
  }
  return tasks;
}

// Keeps the calling thread on one processor and every thread of the
// simulator on another for its lifetime, so that a one-client round trip and
// its bare references cross the same two processors (how far apart two
// processors are, in one cache domain or two, changes a round trip several
// times over); the echo threads made meanwhile run where the simulator does.
class PinnedPair {
 public:
  explicit PinnedPair(pid_t simulator) : simulator_(simulator) {
    sched_getaffinity(0, sizeof all_, &all_);
    int cpus[2], found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) cpus[found++] = cpu;
    }
    if (found < 2) return;
    CPU_ZERO(&client_);
    CPU_SET(cpus[0], &client_);
    CPU_ZERO(&server_);
    CPU_SET(cpus[1], &server_);
    pinned_ = sched_setaffinity(0, sizeof client_, &client_) == 0 && SetSimulator(server_);
  }
  ~PinnedPair() {
    SetSimulator(all_);
    sched_setaffinity(0, sizeof all_, &all_);
  }
  // Runs `thread`'s body on the simulator's processor.
  void Beside(std::thread& thread) {
    if (pinned_) pthread_setaffinity_np(thread.native_handle(), sizeof server_, &server_);
  }
  bool pinned() const { return pinned_; }

 private:
  bool SetSimulator(const cpu_set_t& set) {
    const std::vector<pid_t> tasks = Tasks(simulator_);
    bool all = !tasks.empty();
    for (const pid_t task : tasks) all = sched_setaffinity(task, sizeof set, &set) == 0 && all;
    return all;
  }

  pid_t simulator_;
  cpu_set_t all_{}, client_{}, server_{};
  bool pinned_ = false;
};

void RoundTripRows() {
  std::optional<PinnedPair> pair(std::in_place, getppid());
  if (!pair->pinned()) fprintf(stderr, "client_figures: the one-client round trips run unpinned\n");
  // In rounds that take turns, so that a drift of the machine (a virtual
  // processor moved on its host) reaches every series alike.
  constexpr int kRounds = 20;
  std::vector<double> library, ioctl_samples, echo_samples, spin_samples;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) exit(1);
  int queued = 0;
  {
    SocketEcho echo;
    pair->Beside(echo.thread());
    auto add = [](std::vector<double>& to, const std::vector<double>& from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    for (int round = 0; round < kRounds; ++round) {
      add(library, Samples(kRoundTrips / kRounds, ReadPort));
      add(ioctl_samples, Samples(kRoundTrips / kRounds, [&] { ioctl(pipe_fds[0], FIONREAD, &queued); }));
      add(echo_samples, Samples(kRoundTrips / kRounds, [&] { echo.RoundTrip(); }));
      // Its echo thread spins: it runs only while its round trips are timed.
      SpinEcho spin;
      pair->Beside(spin.thread());
      add(spin_samples, Samples(kRoundTrips / kRounds, [&] { spin.RoundTrip(); }));
    }
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  const double ioctl_p50 = Quantile(ioctl_samples, 0.5);
  const double echo_p50 = Quantile(echo_samples, 0.5), echo_p99 = Quantile(echo_samples, 0.99);
  const double spin_p50 = Quantile(spin_samples, 0.5);
  LatencyData("bare seqpacket echo", echo_samples);
  LatencyData("shared-memory spin round trip", spin_samples);
  LatencyData("read port round trip", library);
  LatencyData("FIONREAD on a pipe", ioctl_samples);
  const double p50 = Quantile(library, 0.5) / 1e3, p99 = Quantile(library, 0.99) / 1e3;
  Row(Label("read port round trip, p50"), p50, "us", "bare seqpacket echo, p50", echo_p50 / 1e3);
  Row(Label("read port round trip, p99"), p99, "us", "bare seqpacket echo, p99", echo_p99 / 1e3);
  Row(Label("read port round trip, p50"), p50, "us", "FIONREAD on a pipe, p50", ioctl_p50 / 1e3);
  Row(Label("read port round trip, p50"), p50, "us", "shared-memory spin round trip, p50", spin_p50 / 1e3);
  Row(Label("read port round trip, p99"), p99, "us", "its own p50", p50);

  pair.reset();

  // The same with as many client threads as half the processors, each
  // timing its own round trips.
  const int threads = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) / 2));
  std::vector<std::vector<double>> per_thread(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&per_thread, t] { per_thread[t] = Samples(kRoundTrips / 4, ReadPort); });
  }
  for (std::thread& w : workers) w.join();
  std::vector<double> together;
  for (const std::vector<double>& samples : per_thread) together.insert(together.end(), samples.begin(), samples.end());
  const std::string many = std::to_string(threads) + " threads";
  LatencyData(("read port round trip, " + many).c_str(), together);
  const double many_p50 = Quantile(together, 0.5) / 1e3;
  Row(Label("read port round trip, " + many + ", p50"), many_p50, "us", "shared-memory spin round trip, p50",
      spin_p50 / 1e3);
  Row(Label("read port round trip, " + many + ", p99"), Quantile(together, 0.99) / 1e3, "us", "its own p50", many_p50);

  SocketEcho echo;
  for (const int gap_ms : {1, 10}) {
    const int count = gap_ms == 1 ? 200 : 40;
    std::vector<double> after_gap, echo_after_gap;
    for (int i = 0; i < count; ++i) {
      SleepNs(gap_ms * 1e6);
      after_gap.push_back(Samples(1, ReadPort)[0]);
      SleepNs(gap_ms * 1e6);
      echo_after_gap.push_back(Samples(1, [&] { echo.RoundTrip(); })[0]);
    }
    Row(Label("round trip after " + std::to_string(gap_ms) + " ms idle, p50"), Quantile(after_gap, 0.5) / 1e3, "us",
        "bare seqpacket echo after the same gap", Quantile(echo_after_gap, 0.5) / 1e3);
  }
}

// Requests a second: `threads` threads, each making requests for `seconds`.
template <class Request>
double RequestsPerSecond(int threads, double seconds, Request request) {
  std::atomic<uint64_t> total{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // Built before the wait for `go`, so the cost of making sockets and threads stays out of the
      // counted time.
      auto state = request();
      while (!go.load()) {
      }
      const double end = NowNs() + seconds * 1e9;
      uint64_t count = 0;
      while (NowNs() < end) {
        state();
        ++count;
      }
      // Added once at the end; a shared counter updated in the loop would make the workers contend
      // with each other.
      total += count;
    });
  }
  go = true;
  for (std::thread& w : workers) w.join();
  return static_cast<double>(total.load()) / seconds;
}

// Needs no device handle, so a counting child that has opened nothing can make this request too.
void TraceGetLevel() {
  int32_t level;
  Check(KavriTraceGetLevel(&level), "trace get level");
}

// Counts requests in [start, end) and prints the count: one client process.
int CountRequests(double start, double end) {
  while (NowNs() < start) SleepNs(std::min(1e6, start - NowNs()));
  uint64_t count = 0;
  while (NowNs() < end) {
    TraceGetLevel();
    ++count;
  }
  printf("%llu\n", static_cast<unsigned long long>(count));
  return 0;
}

double RequestsPerSecondOfProcesses(const char* self, int processes, double seconds) {
  // The lead gives the children time to start: for 64 processes it is 300 + 320 = 620 ms.
  // CLOCK_MONOTONIC is common to the processes of the machine, so the absolute times can be passed
  // as text.
  const double start = NowNs() + 300e6 + processes * 5e6, end = start + seconds * 1e9;
  const std::string start_text = std::to_string(start), end_text = std::to_string(end);
  std::vector<std::pair<pid_t, int>> children;
  for (int p = 0; p < processes; ++p) {
    int out[2];
    if (pipe(out) != 0) exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {self, "--count-requests", start_text.c_str(), end_text.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, const_cast<char**>(argv), environ) != 0) exit(1);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that dies without printing gives end of file;
    // otherwise the read below would block forever.
    close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  uint64_t total = 0;
  for (auto [pid, fd] : children) {
    // The last byte stays zero, so strtoull finds an end even if the read fills the rest.
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    if (n > 0) total += strtoull(text, nullptr, 10);
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  return static_cast<double>(total) / seconds;
}

void ThroughputRows(const char* self) {
  constexpr double kSeconds = 0.25;
  double one_thread = 0;
  for (const int threads : {1, 2, 4, 8, 16}) {
    const double library = RequestsPerSecond(threads, kSeconds, [] { return TraceGetLevel; });
    // Each thread's own echo pair.
    const double echo = RequestsPerSecond(threads, kSeconds, [] {
      auto pair = std::make_shared<SocketEcho>();
      return [pair] { pair->RoundTrip(); };
    });
    if (threads == 1) one_thread = library;
    ThroughputData("threads", "library", threads, library);
    ThroughputData("threads", "bare seqpacket echo pairs", threads, echo);
    Row(Label("requests/s, " + std::to_string(threads) + " threads"), library / 1e3, "k/s",
        "bare seqpacket echo, as many thread pairs", echo / 1e3);
    if (threads > 1) {
      Row(Label("requests/s, " + std::to_string(threads) + " threads"), library / 1e3, "k/s",
          std::to_string(threads) + " times its own 1-thread figure", threads * one_thread / 1e3);
    }
  }
  double one_process = 0;
  for (const int processes : {1, 2, 4, 8, 16, 64}) {
    const double library = RequestsPerSecondOfProcesses(self, processes, kSeconds);
    if (processes == 1) one_process = library;
    ThroughputData("processes", "library", processes, library);
    if (processes > 1) {
      Row(Label("requests/s, " + std::to_string(processes) + " client processes"), library / 1e3, "k/s",
          std::to_string(processes) + " times its own 1-process figure", processes * one_process / 1e3);
    }
  }
}

// The copies at each size, beside loops over the same window memory.
void CopyRows() {
  // The vector writes zeros to all its bytes, so the first touch of the destination pages happens
  // before any timing.
  std::vector<uint8_t> buffer(kWindowSize);
  // Volatile obliges the compiler to make each 32-bit load as written, so it can neither merge the
  // loop's loads nor turn the loop into a memcpy.
  const auto card = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(base));
  for (const uint32_t size : {7u, 4096u, 1u << 20, 16u << 20, 64u << 20}) {
    // Aims at 512 MiB a run but at least 20 copies: 1 MiB gives 512 repetitions, while 64 MiB
    // would give 8 and so gets 20.
    const int reps = static_cast<int>(std::max<uint64_t>(20, (512ull << 20) / size));
    auto gbps = [&](auto copy) {
      double best = 1e30;
      for (int run = 0; run < 3; ++run) {
        const double start = NowNs();
        for (int r = 0; r < reps; ++r) copy();
        best = std::min(best, NowNs() - start);
      }
      return static_cast<double>(size) * reps / best;  // bytes a ns: GB/s
    };
    const double library = gbps([&] { KavriReadPhysMem(base, 0, buffer.data(), size); });
    const double plain = gbps([&] {
      uint32_t* dest = reinterpret_cast<uint32_t*>(buffer.data());
      uint32_t i = 0;
      for (; i < size / 4; ++i) dest[i] = card[i];
      // Turns the word index into a byte offset for the tail. With size 7 the first loop copies
      // one word, i becomes 4, and bytes 4 to 6 follow.
      for (i *= 4; i < size; ++i) buffer[i] = reinterpret_cast<volatile uint8_t*>(card)[i];
    });
    const double unrolled = gbps([&] {
      uint32_t* dest = reinterpret_cast<uint32_t*>(buffer.data());
      const uint32_t words = size / 4;
      uint32_t i = 0;
      for (; i + 4 <= words; i += 4) {
        const uint32_t w0 = card[i], w1 = card[i + 1], w2 = card[i + 2], w3 = card[i + 3];
        dest[i] = w0;
        dest[i + 1] = w1;
        dest[i + 2] = w2;
        dest[i + 3] = w3;
      }
      for (; i < words; ++i) dest[i] = card[i];
      for (i *= 4; i < size; ++i) buffer[i] = reinterpret_cast<volatile uint8_t*>(card)[i];
    });
    const double copied = gbps([&] {
      memcpy(buffer.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(base)), size);
      // Tells the compiler that the buffer may be read here, so it cannot drop the memcpy as
      // unused.
      asm volatile("" : : "r"(buffer.data()) : "memory");
    });
    const std::string what = "KavriReadPhysMem " + (size < 1024         ? std::to_string(size) + " B"
                                                    : size < (1u << 20) ? std::to_string(size >> 10) + " KiB"
                                                                        : std::to_string(size >> 20) + " MiB");
    Row(what, library, "GB/s", "volatile 32-bit loop", plain);
    Row(what, library, "GB/s", "the same loop unrolled x4", unrolled);
    Row(what, library, "GB/s", "memcpy", copied);
  }
}

uint32_t WindowWord(uint32_t offset) {
  uint32_t word;
  KavriReadPhysMem(base, offset, &word, 4);
  return word;
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

void WaitRows() {
  // Read first and used as the reference, so the wait's condition is true on entry.
  const uint32_t current = WindowWord(kWaitOffset);
  const std::vector<double> already =
      Samples(2000, [&] { Check(KavriWaitForMemValue(handle, kWaitOffset, 4, &current, 1000), "wait"); });
  // The same pieces bare: a thread made and joined, and an event it waits on.
  const std::vector<double> bare = Samples(2000, [] {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return set; });
    });
    {
      std::lock_guard<std::mutex> lock(mu);
      // Set under the mutex and tested by the predicate, so a watchdog that starts after the
      // notify sees it and does not wait out its second.
      set = true;
    }
    cv.notify_all();
    watchdog.join();
  });
  Row("a wait whose condition already holds, p50", Quantile(already, 0.5) / 1e3, "us",
      "bare thread create+join+event, p50", Quantile(bare, 0.5) / 1e3);

  // From another thread's store to the wait's return.
  constexpr int kSamples = 100;
  std::vector<double> reaction, futex_reaction;
  for (int i = 0; i < kSamples; ++i) {
    // One more than the present value, so the wait cannot end before the store below.
    const uint32_t target = WindowWord(kWaitOffset) + 1;
    std::atomic<double> returned{0};
    std::thread waiter([&] {
      Check(KavriWaitForMemValue(handle, kWaitOffset, 4, &target, 5000), "wait for the store");
      returned = NowNs();
    });
    SleepNs(300e3);  // the waiter is polling by then
    const double stored = NowNs();
    KavriWritePhysMem(base, kWaitOffset, &target, 4);
    waiter.join();
    reaction.push_back(returned - stored);

    std::atomic<uint32_t> word{0};
    std::thread sleeper([&] {
      while (word.load() == 0) Futex(&word, FUTEX_WAIT_PRIVATE, 0);
      returned = NowNs();
    });
    SleepNs(300e3);  // the sleeper sleeps by then
    const double woken = NowNs();
    // The store comes before the wake. A sleeper not yet asleep then finds 1 instead of 0, and its
    // futex wait returns at once, so the wake cannot be lost.
    word.store(1);
    Futex(&word, FUTEX_WAKE_PRIVATE, 1);
    sleeper.join();
    futex_reaction.push_back(returned - woken);
  }
  Row("a wait: another thread's store to its return, p50", Quantile(reaction, 0.5) / 1e3, "us",
      "futex wake of a sleeping thread, p50", Quantile(futex_reaction, 0.5) / 1e3);

  for (const uint32_t ms : {0u, 1u, 10u}) {
    const int count = ms == 0 ? 1000 : ms == 1 ? 200 : 30;
    const uint32_t now = WindowWord(kWaitOffset);
    // Nothing writes the word now, so the wait runs to its time-out. That is the expected result,
    // so the status is not passed to Check.
    const std::vector<double> wait = Samples(count, [&] { KavriWaitForMemChange(handle, kWaitOffset, 4, &now, ms); });
    const std::vector<double> sleep = Samples(count, [&] { SleepNs(ms * 1e6); });
    // The requested time is taken off the median: 1060 us at 1 ms is an overshoot of 60 us.
    Row("time-out overshoot at " + std::to_string(ms) + " ms, p50", Quantile(wait, 0.5) / 1e3 - ms * 1e3, "us",
        "nanosleep overshoot, p50", Quantile(sleep, 0.5) / 1e3 - ms * 1e3);
  }
}

// The CPU time of a process so far, summed over its threads.
double CpuNs(pid_t pid) {
  double total = 0;
  for (const pid_t task : Tasks(pid)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/schedstat");
    double on_cpu = 0;
    if (stat >> on_cpu) total += on_cpu;
  }
  return total;
}

void IdleRows() {
  const pid_t simulator = getppid();
  const size_t simulator_threads = Tasks(simulator).size();
  const double client_before = CpuNs(getpid()), simulator_before = CpuNs(simulator);
  SleepNs(1e9);
  const double client = CpuNs(getpid()) - client_before, simulator_cpu = CpuNs(simulator) - simulator_before;
  Row(Label("CPU time of an idle second, simulator"), simulator_cpu / 1e6, "ms", "goal: under", 1);
  Row(Label("CPU time of an idle second, connected client"), client / 1e6, "ms", "goal: under", 1);

  // 1000 client threads, each with a link of its own made by one request,
  // idle meanwhile.
  constexpr int kIdleLinks = 1000;
  std::atomic<int> made{0};
  std::atomic<uint32_t> done{0};
  std::vector<std::thread> links;
  for (int i = 0; i < kIdleLinks; ++i) {
    links.emplace_back([&] {
      TraceGetLevel();
      ++made;
      done.wait(0);
    });
  }
  while (made.load() != kIdleLinks) SleepNs(1e6);
  SleepNs(100e6);  // past the spins that follow the last requests
  const double many_before = CpuNs(simulator);
  SleepNs(1e9);
  const double many = CpuNs(simulator) - many_before;
  done = 1;
  done.notify_all();
  for (std::thread& link : links) link.join();
  Row(Label("CPU time of an idle second, simulator, 1000 idle links"), many / 1e6, "ms", "goal: under", 1);
  // The figures that follow are of a simulator that has ended those links
  // (unmapping their slots and stacks interrupts its other threads).
  for (int i = 0; i < 500 && Tasks(simulator).size() > simulator_threads; ++i) SleepNs(10e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--count-requests") == 0) return CountRequests(atof(argv[2]), atof(argv[3]));
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: client_figures TRANSPORT [DATA]\n");
    return 64;
  }
  transport = argv[1];
  if (argc == 3 && (data = fopen(argv[2], "a")) == nullptr) {
    fprintf(stderr, "client_figures: cannot open %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  uint32_t ports[] = {0x500, 0};
  Check(KavriRegisterDevice("figures", 0x10000000, kWindowSize, 9, ports), "register (is the window limit 64 MiB?)");
  Check(KavriOpenDevice("figures", &handle), "open");
  Check(KavriGetPhysMem(handle, &base), "window");
  IdleRows();
  RoundTripRows();
  ThroughputRows(argv[0]);
  CopyRows();
  WaitRows();
  KavriCloseDevice(handle);
  KavriDiscardDevice("figures");
  if (data != nullptr && fclose(data) != 0) {
    fprintf(stderr, "client_figures: cannot write the series: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
