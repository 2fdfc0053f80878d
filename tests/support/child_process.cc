// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "transport/process_descriptor.h"

// Starts a program with posix_spawn, collects its output through pipes and turns its end into a
// single status number. The constructor sets up the pipes and keeps the parent's ends; ReadSome
// reads them, and ReadLine, WaitForOutput and Finish call it until they have what they need, the
// output ends or the deadline passes. Output gathers in result_, which Finish returns whole. Kill,
// Finish and the destructor reap the child, and reaped_ keeps later calls from signalling a pid
// that may since belong to another process.
extern char** environ;

namespace kavri::testing {
namespace {

// This process's environment with `changes` applied, as NAME=VALUE strings.
std::vector<std::string> Environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // A name in `changes` is dropped here even when it gets a new value below, so that the old
    // entry does not stand beside the new one.
    if (changes.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive them unchanged; the
// closing null marks the end for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A child ended by SIGKILL (9) gives 128 + 9 = 137; -1 stays free for kTimedOut.
int ExitStatus(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Never negative, because poll takes a negative time-out as no limit. Part milliseconds are cut
// off, so 0.9 ms left counts as 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT32_MAX)));
}

// Reaps the child `pid`; false if it has not exited by the deadline.
bool Reap(pid_t pid, std::chrono::steady_clock::time_point deadline, int* wait_status) {
  // Readable once the child has exited; without pidfd_open (an old kernel,
  // valgrind) the wait looks again every 10 ms instead.
  const int pidfd = kavri::process_descriptor::Open(pid);
  bool reaped = false;
  for (;;) {
    const pid_t done = waitpid(pid, wait_status, WNOHANG);
    if (done == pid) {
      reaped = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    const int left = MillisecondsLeft(deadline);
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, left);
    } else {
      poll(nullptr, 0, std::min(left, 10));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return reaped;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

int WaitForChild(pid_t pid, std::chrono::milliseconds limit) {
  int wait_status = 0;
  if (Reap(pid, std::chrono::steady_clock::now() + limit, &wait_status)) return ExitStatus(wait_status);
  kill(pid, SIGKILL);
  waitpid(pid, &wait_status, 0);
  return ChildResult::kTimedOut;
}

std::ostream& operator<<(std::ostream& os, const ChildResult& r) {
  if (r.status == ChildResult::kTimedOut) {
    os << "did not end in time, killed";
  } else {
    os << "exit " << r.status;
  }
  return os << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Every descriptor is close-on-exec, so that children started at the same
  // time by other threads hold none of this child's pipes.
  if ((options.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
      (!options.stderr_to_stdout && pipe2(err, O_CLOEXEC) != 0)) {
    error_ = std::string("pipe: ") + strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The copies made by dup2 stay open across exec, while the close-on-exec originals go.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.stderr_to_stdout ? out[1] : err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  own_group_ = options.own_group;
  if (own_group_) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered after the child's own pid, which is why KillGroup can
    // signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = Environment(options.env);
  const int spawned =
      posix_spawn(&pid_, args[0].c_str(), &actions, &attributes, Pointers(args).data(), Pointers(env).data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must let go of the child's ends: with its own copy of out[1] open, the output would
  // never come to an end and Finish would wait out its limit.
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) close(fd);
  }
  stdin_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (spawned != 0) {
    pid_ = -1;
    error_ = "cannot start " + args[0] + ": " + strerror(spawned);
    CloseAll();
  }
}

ChildProcess::~ChildProcess() {
  if (started() && !reaped_) {
    KillGroup();
    int ignored = 0;
    waitpid(pid_, &ignored, 0);
  }
  CloseAll();
}

bool ChildProcess::Send(const std::string& line) {
  if (stdin_ < 0) return false;
  const std::string text = line + "\n";
  return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::CloseStdin() { CloseFd(&stdin_); }

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // result_.out is never cut; only line_start_ moves. With "ab", a newline and "cd" read so far,
    // the first call returns "ab" and sets line_start_ to 3, and "cd" waits for its newline.
    const size_t newline = result_.out.find('\n', line_start_);
    if (newline != std::string::npos) {
      std::string line = result_.out.substr(line_start_, newline - line_start_);
      line_start_ = newline + 1;
      return line;
    }
    if (!ReadSome(deadline)) return "";
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Searches all the output from its start, lines already returned by ReadLine included, and
  // leaves line_start_ alone.
  while (result_.out.find(text) == std::string::npos) {
    if (!ReadSome(deadline)) return false;
  }
  return true;
}

void ChildProcess::Signal(int signal) {
  if (started() && !reaped_) kill(pid_, signal);
}

int ChildProcess::Kill() {
  if (!started() || reaped_) return result_.status;
  kill(pid_, SIGKILL);
  int wait_status = 0;
  while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  result_.status = ExitStatus(wait_status);
  return result_.status;
}

ChildResult ChildProcess::Finish(std::chrono::milliseconds limit) {
  if (!started() || reaped_) return result_;
  const auto deadline = Clock::now() + limit;
  // Reading comes before reaping, since a child blocked on a full pipe could not exit. Stdin stays
  // open meanwhile, so a child that reads it to the end needs CloseStdin first.
  while (ReadSome(deadline)) {
  }
  int wait_status = 0;
  if (Reap(pid_, deadline, &wait_status)) {
    result_.status = ExitStatus(wait_status);
  } else {
    KillGroup();
    waitpid(pid_, &wait_status, 0);
    result_.status = ChildResult::kTimedOut;
  }
  reaped_ = true;
  CloseAll();
  return result_;
}

void ChildProcess::ReadAvailable() {
  // What the pipes hold at the start and no more: reading until they are
  // empty would go on for as long as a busy child keeps writing.
  int* fds[2] = {&out_fd_, &err_fd_};
  std::string* texts[2] = {&result_.out, &result_.err};
  for (size_t i = 0; i < 2; ++i) {
    int held = 0;
    if (*fds[i] < 0 || ioctl(*fds[i], FIONREAD, &held) != 0) continue;
    if (held == 0) {
      // Nothing held, yet poll says readable: the pipe has ended (a read
      // of 0 closes it), or the child has just written (one read takes it).
      pollfd p{*fds[i], POLLIN, 0};
      if (poll(&p, 1, 0) == 1) ReadInto(fds[i], texts[i], SIZE_MAX);
      continue;
    }
    for (size_t left = static_cast<size_t>(held), n; left > 0; left -= n) {
      n = ReadInto(fds[i], texts[i], left);
      if (n == 0) break;
    }
  }
}

size_t ChildProcess::ReadInto(int* fd, std::string* text, size_t most) {
  char chunk[4096];
  ssize_t n;
  do {
    n = read(*fd, chunk, std::min(most, sizeof chunk));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;  // nothing after all
  if (n <= 0) {
    CloseFd(fd);  // the end, or a pipe that cannot be read
    return 0;
  }
  text->append(chunk, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

bool ChildProcess::ReadSome(Clock::time_point deadline) {
  const int left = MillisecondsLeft(deadline);
  return left > 0 && ReadReady(left);
}

bool ChildProcess::ReadReady(int wait_ms) {
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  const int ready = poll(p, 2, wait_ms);
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  int* fds[2] = {&out_fd_, &err_fd_};
  std::string* texts[2] = {&result_.out, &result_.err};
  for (size_t i = 0; i < 2; ++i) {
    if (*fds[i] >= 0 && p[i].revents != 0) ReadInto(fds[i], texts[i], SIZE_MAX);
  }
  return true;
}

void ChildProcess::KillGroup() {
  // A child that leads its group has its own children in it, unless they
  // left it.
  if (!own_group_ || kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
}

void ChildProcess::CloseAll() {
  CloseFd(&stdin_);
  CloseFd(&out_fd_);
  CloseFd(&err_fd_);
}

}  // namespace kavri::testing
