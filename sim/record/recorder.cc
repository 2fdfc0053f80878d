// SPDX-License-Identifier: MIT
#include "record/recorder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/time_stamp.h"
#include "record/record_format.h"
#include "record/regular_file.h"

namespace kavri::sim {

std::string Recorder::Start(const std::string& path, Driver& driver) {
  MutexLock control(control_mu_);
  {
    MutexLock lock(mu_);
    if (on_) {
      ending_ = true;
      queued_.NotifyAll();
    }
  }
  if (writer_.joinable()) writer_.join();
  std::string reason;
  UniqueFd fd = OpenRegularFile(path, /*for_writing=*/true, &reason);
  if (!fd.valid()) return "cannot create the record " + path + ": " + reason;
  RecordHeader header;
  header.simulator = Driver::VersionText();
  const auto started = std::chrono::system_clock::now();
  header.started = TimeStamp(started);
  header.max_window_size = driver.options().max_window_size;
  header.trace_level = driver.trace().level();
  header.table = driver.SaveTable();
  if (!WriteAll(fd.get(), HeaderLine(header) + "\n")) {
    return "cannot write the record " + path + ": " + std::strerror(errno);
  }
  {
    MutexLock lock(mu_);
    on_ = true;
    wanted_.store(true, std::memory_order_relaxed);
    ending_ = false;
    ++generation_;
    started_ = started;
    path_ = path;
    queue_.clear();
    dropped_ = 0;
  }
  writer_ = std::thread([this, fd = std::move(fd), path]() mutable { WriteLoop(std::move(fd), path); });
  return "";
}

void Recorder::Stop() {
  MutexLock control(control_mu_);
  {
    MutexLock lock(mu_);
    if (on_) ending_ = true;
  }
  queued_.NotifyAll();
  if (writer_.joinable()) writer_.join();
}

std::string Recorder::path() const {
  MutexLock lock(mu_);
  return path_;
}

uint64_t Recorder::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

void Recorder::Handled(const HandledRequest& request) {
  Queue([&](std::chrono::system_clock::time_point started) { return RequestLine(request, started); });
}

void Recorder::CardWrote(const CardWrite& write) {
  Queue([&](std::chrono::system_clock::time_point started) { return CardWriteLine(write, started); });
}

void Recorder::Queue(const std::function<std::string(std::chrono::system_clock::time_point)>& format) {
  uint64_t generation = 0;
  std::chrono::system_clock::time_point started;
  {
    MutexLock lock(mu_);
    if (!on_ || ending_) return;
    generation = generation_;
    started = started_;
  }
  std::string line = format(started) + "\n";
  std::string first_drop;
  {
    MutexLock lock(mu_);
    if (!on_ || ending_ || generation != generation_) return;
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(line));
      queued_.NotifyOne();
      return;
    }
    if (dropped_++ == 0) first_drop = path_;
  }
  if (!first_drop.empty()) {
    log_("the record " + first_drop +
         " falls behind: lines are dropped while its queue is full (counted in the state and its last line)");
  }
}

void Recorder::WriteLoop(UniqueFd fd, const std::string& path) {
  std::deque<std::string> lines;
  bool writable = true;
  while (true) {
    bool ending = false;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !ending_) queued_.Wait(mu_);
      lines.swap(queue_);
      ending = ending_ && lines.empty();
    }
    for (const std::string& line : lines) {
      if (writable && !WriteAll(fd.get(), line)) {
        writable = false;
        log_("the record " + path + " ends here: it cannot be written: " + std::strerror(errno));
      }
    }
    lines.clear();
    if (ending) break;
  }
  uint64_t dropped = 0;
  {
    MutexLock lock(mu_);
    dropped = dropped_;
    on_ = false;
    wanted_.store(false, std::memory_order_relaxed);
    ending_ = false;
    path_.clear();
  }
  if (writable && dropped > 0 && !WriteAll(fd.get(), EndLine(RecordEnd{dropped}) + "\n")) {
    log_("the record " + path + " may be incomplete: " + std::strerror(errno));
  }
  if (::close(fd.Release()) != 0) log_("the record " + path + " may be incomplete: " + std::strerror(errno));
}

}  // namespace kavri::sim
