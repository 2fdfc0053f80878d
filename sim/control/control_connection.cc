// SPDX-License-Identifier: MIT
#include "control/control_connection.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "control_client/json_lines.h"

namespace kavri::sim {

namespace {

// How long one write to the peer may make no progress before the connection
// is taken for dead.
constexpr int kSendTimeoutSeconds = 2;
// The writer's stack: it only copies queued lines to the socket.
constexpr size_t kWriterStackSize = size_t{128} << 10;
// What one read takes from the socket at most.
constexpr size_t kChunk = 4096;
// What the buffer keeps of the budget between lines.
constexpr size_t kKeptCover = size_t{64} << 10;

// The last line to a subscriber that fell behind.
constexpr char kDroppedLine[] =
    R"({"event":"dropped","error":"events fell behind: the subscriptions of this connection ended"})"
    "\n";

}  // namespace

ControlConnection::ControlConnection(UniqueFd fd, const ControlLimits& limits, MemoryBudget& budget)
    : limits_(limits), budget_(budget), fd_(std::move(fd)) {
  const timeval timeout = {kSendTimeoutSeconds, 0};
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void ControlConnection::Start() {
  writer_ = SizedThread(kWriterStackSize, [this] { WriteLoop(); });
  writing_ = true;
}

void ControlConnection::Refuse(const std::string& lines) {
  const std::string text = lines + "\n";
  [[maybe_unused]] ssize_t n = send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

ControlConnection::~ControlConnection() { Close(); }

bool ControlConnection::Send(const std::string& line) {
  MutexLock lock(mu_);
  if (failed_ || dropping_) return false;
  // One event always fits an empty queue, however long it is (a change
  // across a large watched range).
  if (queued_events_ != 0 && queued_events_ + line.size() + 1 > limits_.queued_events) {
    std::erase_if(queue_, [](const Out& out) { return out.kind == Kind::kEvent; });
    queued_events_ = 0;
    queue_.push_back(Out{kDroppedLine, Kind::kLast});
    dropping_ = true;
    changed_.NotifyAll();
    return false;
  }
  queue_.push_back(Out{line + "\n", Kind::kEvent});
  queued_events_ += line.size() + 1;
  changed_.NotifyAll();
  return true;
}

bool ControlConnection::Reply(const std::string& line) {
  MutexLock lock(mu_);
  if (failed_) return false;
  queue_.push_back(Out{line + "\n", Kind::kReply});
  const uint64_t mine = ++replies_queued_;
  changed_.NotifyAll();
  while (!failed_ && replies_written_ < mine) changed_.Wait(mu_);
  return replies_written_ >= mine;
}

void ControlConnection::WriteLoop() {
  MutexLock lock(mu_);
  while (true) {
    while (!failed_ && queue_.empty()) changed_.Wait(mu_);
    if (failed_) return;
    const Out out = std::move(queue_.front());
    queue_.pop_front();
    if (out.kind == Kind::kEvent) queued_events_ -= out.text.size();
    mu_.Unlock();
    const bool written = SendLines(fd_.get(), out.text);
    mu_.Lock();
    if (!written || out.kind == Kind::kLast) {
      ShutLocked();
      return;
    }
    if (out.kind == Kind::kReply) {
      ++replies_written_;
      changed_.NotifyAll();
    }
  }
}

ControlConnection::Read ControlConnection::ReadLine(std::string* line) {
  while (true) {
    const char* start = buffered_.data();
    const void* newline = memchr(start + scanned_, '\n', buffered_.size() - scanned_);
    if (newline != nullptr) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
      if (length > limits_.max_line) return Read::kTooLong;
      try {
        line->assign(buffered_, 0, length);
      } catch (const std::bad_alloc&) {
        return Read::kNoMemory;
      }
      buffered_.erase(0, length + 1);
      scanned_ = 0;
      if (covered_ > kKeptCover) {
        buffered_.shrink_to_fit();
        const size_t kept = std::max(kKeptCover, buffered_.capacity());
        budget_.Give(covered_ - kept);
        covered_ = kept;
      }
      return Read::kLine;
    }
    scanned_ = buffered_.size();
    if (buffered_.size() > limits_.max_line) return Read::kTooLong;
    if (buffered_.size() + kChunk > buffered_.capacity()) {
      const size_t wanted = std::max(buffered_.size() + kChunk, 2 * buffered_.capacity());
      const size_t capacity = std::min(wanted, limits_.max_line + 2 * kChunk);
      if (!Cover(capacity)) return Read::kNoMemory;
      // Within the budget, the system may still have no memory to give.
      try {
        buffered_.reserve(capacity);
      } catch (const std::bad_alloc&) {
        return Read::kNoMemory;
      }
    }
    char chunk[kChunk];
    const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Read::kEnd;
    buffered_.append(chunk, static_cast<size_t>(n));  // within the capacity reserved
  }
}

bool ControlConnection::Cover(size_t bytes) {
  if (bytes <= covered_) return true;
  if (!budget_.Take(bytes - covered_)) return false;
  covered_ = bytes;
  return true;
}

void ControlConnection::Shut() {
  MutexLock lock(mu_);
  ShutLocked();
}

void ControlConnection::ShutLocked() {
  failed_ = true;
  if (fd_.valid()) shutdown(fd_.get(), SHUT_RDWR);
  changed_.NotifyAll();
}

void ControlConnection::Close() {
  if (closed_) return;
  closed_ = true;
  Shut();
  if (writing_) writer_.join();
  {
    MutexLock lock(mu_);
    fd_.Reset();
    queue_.clear();
  }
  buffered_.clear();
  buffered_.shrink_to_fit();
  budget_.Give(covered_);
  covered_ = 0;
}

}  // namespace kavri::sim
