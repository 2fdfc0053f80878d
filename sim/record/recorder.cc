// SPDX-License-Identifier: MIT
#include "record/recorder.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "driver/time_stamp.h"
#include "record/record_format.h"

namespace kavri::sim {

std::string Recorder::Start(const std::string& path, Driver& driver) {
  std::lock_guard lock(mu_);
  CloseLocked();
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return "cannot create the record " + path + ": " + std::strerror(errno);
  RecordHeader header;
  header.simulator = Driver::VersionText();
  header.started = TimeStamp(std::chrono::system_clock::now());
  header.max_window_size = driver.options().max_window_size;
  header.trace_level = driver.trace().level();
  header.table = driver.SaveTable();
  const std::string line = HeaderLine(header) + "\n";
  if (std::fputs(line.c_str(), file) < 0 || std::fflush(file) != 0) {
    const std::string reason = std::strerror(errno);
    std::fclose(file);
    return "cannot write the record " + path + ": " + reason;
  }
  file_ = file;
  on_.store(true, std::memory_order_relaxed);
  path_ = path;
  return "";
}

void Recorder::Stop() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

std::string Recorder::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void Recorder::CloseLocked() {
  if (file_ == nullptr) return;
  if (std::fclose(file_) != 0) log_("the record " + path_ + " may be incomplete: " + std::strerror(errno));
  file_ = nullptr;
  on_.store(false, std::memory_order_relaxed);
  path_.clear();
}

void Recorder::Handled(const HandledRequest& request) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  const std::string line = RequestLine(request) + "\n";
  // Each line is flushed, so the record is whole up to the last request
  // even when the simulator is killed.
  if (std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0) {
    log_("the record " + path_ + " ends here: it cannot be written: " + std::strerror(errno));
    std::fclose(file_);
    file_ = nullptr;
    on_.store(false, std::memory_order_relaxed);
    path_.clear();
  }
}

}  // namespace kavri::sim
