// SPDX-License-Identifier: MIT
#include "platform_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "transport/descriptor_passing.h"
#include "transport/messages.h"
#include "protocol/wire_format.h"

namespace kavri::platform::testing {

void Put32(std::vector<uint8_t>* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A read past the end yields 0xDEADDEAD, so a short message shows up as a wrong value.
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset) {
  if (bytes.size() < offset + 4) return 0xDEADDEAD;
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Empty bytes stand for a closed connection or a failed receive; serving loops end on them.
Message Receive(int fd) {
  Message message;
  std::vector<uint8_t> buffer(16384);
  kavri::protocol::ReceivedMessage received = kavri::protocol::ReceiveMessage(fd, buffer.data(), buffer.size(), 0);
  if (received.length <= 0) return message;
  buffer.resize(static_cast<size_t>(received.length));
  message.bytes = std::move(buffer);
  // Lowering the count first takes the last descriptor out of the set handed to CloseDescriptors,
  // so it stays open for the caller.
  if (received.fd_count > 0) message.fd = received.fds[--received.fd_count];
  kavri::protocol::CloseDescriptors(&received);
  return message;
}

bool Send(int fd, const std::vector<uint8_t>& bytes, int pass_fd) {
  return kavri::protocol::SendMessage(fd, bytes.data(), bytes.size(), pass_fd, 0) == static_cast<ssize_t>(bytes.size());
}

// The header is 16 bytes with the payload size at offset 12: a 4-byte payload makes a 20-byte
// message.
std::vector<uint8_t> ReplyMessage(uint32_t ok, uint32_t error, const std::vector<uint8_t>& out) {
  std::vector<uint8_t> bytes;
  Put32(&bytes, 2);  // kReply
  Put32(&bytes, ok);
  Put32(&bytes, error);
  Put32(&bytes, static_cast<uint32_t>(out.size()));
  bytes.insert(bytes.end(), out.begin(), out.end());
  return bytes;
}

void EchoRequests(int fd, int /*connection*/) {
  for (;;) {
    Message request = Receive(fd);
    if (request.bytes.size() < 16) return;
    std::vector<uint8_t> out(request.bytes.begin() + 16, request.bytes.end());
    // The word at offset 12 caps the reply: 8 payload bytes with a cap of 4 send back 4, while a
    // shorter payload is not padded.
    if (out.size() > Get32(request.bytes, 12)) out.resize(Get32(request.bytes, 12));
    if (!Send(fd, ReplyMessage(1, 0, out))) return;
  }
}

FakeDriver::FakeDriver(const std::string& path, Serve serve) : serve_(std::move(serve)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, so one that exactly fills sun_path is refused
  // too.
  if (path.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path;
    return;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());  // a socket file left by an earlier listener
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot listen at " << path << ": " << strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  // Set only once the socket listens and the pipe exists; the destructor takes a negative value to
  // mean there is nothing to stop.
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeDriver::~FakeDriver() {
  if (listen_fd_ < 0) return;
  const char stop = 1;
  if (write(stop_pipe_[1], &stop, 1) != 1) ADD_FAILURE() << "cannot stop the fake driver";
  // With the acceptor gone, no connection or thread can be added while the lists are walked below.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes threads blocked in a receive, which the joins would otherwise wait for without end.
    for (int fd : connection_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, because each thread locks it to record its end.
  for (std::thread& t : threads_) t.join();
  for (int fd : connection_fds_) close(fd);
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

namespace {

// Answers a client's offer of a request slot, when its first message is one,
// as a driver of the socket transport alone does: declined.
void DeclineOffer(int fd) {
  uint8_t first[protocol::kOfferSize];
  // Peeking leaves any other first message queued for the callback.
  if (recv(fd, first, sizeof first, MSG_PEEK) < 4 || wire::Load32(first) != protocol::kOffer) return;
  protocol::ReceivedMessage offer = protocol::ReceiveMessage(fd, first, sizeof first, 0);
  protocol::CloseDescriptors(&offer);
  uint8_t answer[protocol::kOfferAnswerSize];
  send(fd, answer, protocol::EncodeOfferAnswer(answer, false), MSG_NOSIGNAL);
}

}  // namespace

void FakeDriver::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Stop is tested before accepting, so a connection still pending at that point is not served.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    const int number = accepted_.fetch_add(1);
    cv_.notify_all();
    connection_fds_.push_back(fd);
    threads_.emplace_back([this, fd, number] {
      DeclineOffer(fd);
      serve_(fd, number);
      std::lock_guard<std::mutex> inner(mu_);
      // Shut down rather than closed while the destructor may still name it.
      shutdown(fd, SHUT_RDWR);
      ++ended_;
      cv_.notify_all();
    });
  }
}

bool FakeDriver::WaitForAccepted(int count) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, Scaled(10000), [&] { return accepted_.load() >= count; });
}

// Counts connections whose callback has returned; false means the time limit passed first.
bool FakeDriver::WaitForEnded(int count) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, Scaled(10000), [&] { return ended_ >= count; });
}

}  // namespace kavri::platform::testing
