// SPDX-License-Identifier: MIT
#include "socket_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "session.h"
#include "transport/descriptor_passing.h"
#include "transport/device_directory.h"
#include "transport/process_descriptor.h"
#include "transport/message_format.h"
#include "win32_errors.h"

namespace kavri::platform {
namespace {

// A connected socket and the credentials of the process listening at its
// other end; or fd -1, with the errno of the step that failed.
struct Dialled {
  int fd = -1;
  ucred peer{};
  int failure = 0;
};

Dialled Dial(const sockaddr_un& address) {
  Dialled result;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.failure = errno;
    return result;
  }
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EINTR) {
    // The connection goes on in the background; wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while ((rc = poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (rc >= 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) == 0) {
      rc = so_error == 0 ? 0 : -1;
      errno = so_error;
    } else {
      rc = -1;
    }
  }
  socklen_t length = sizeof result.peer;
  if (rc != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &result.peer, &length) != 0 || length != sizeof result.peer) {
    result.failure = errno;
    close(fd);
    return result;
  }
  result.fd = fd;
  return result;
}

// Whether a failed connect found no driver at the address: nothing there,
// nobody listening, or something that is not a seqpacket socket.
bool NoDriverThere(int failure) {
  return failure == ENOENT || failure == ECONNREFUSED || failure == EPROTOTYPE || failure == ENOTSOCK;
}

}  // namespace

std::unique_ptr<DriverTransport> MakeSocketLink(int fd, uint64_t driver_id) {
  return std::make_unique<SocketChannel>(fd, driver_id);
}

SocketChannel::~SocketChannel() {
  if (fd_ >= 0) close(fd_);
}

CallResult SocketChannel::Break(DWORD error) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  CallResult result;
  result.error = error;
  result.broken = true;
  return result;
}

bool SocketChannel::Send(const iovec* parts, size_t count, size_t total, CallResult* failure) {
  const ssize_t sent = protocol::SendMessage(fd_, parts, count, nullptr, 0, 0);
  if (sent == static_cast<ssize_t>(total)) return true;
  const bool ended = sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN);
  *failure = Break(ended ? ERROR_BROKEN_PIPE : ERROR_GEN_FAILURE);
  return false;
}

bool SocketChannel::Receive(protocol::ReceivedMessage* message, CallResult* failure) {
  *message = protocol::ReceiveMessage(fd_, buffer_, sizeof buffer_, 0);
  const ssize_t received = message->length;
  if (received >= 4 && !message->truncated && !message->fds_truncated) return true;
  protocol::CloseDescriptors(message);
  // End of file: the driver closed the connection, or went away.
  const bool ended = received == 0 || (received < 0 && (errno == ECONNRESET || errno == ENOTCONN));
  *failure = Break(ended ? ERROR_BROKEN_PIPE : ERROR_GEN_FAILURE);
  return false;
}

CallResult SocketChannel::Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
  if (fd_ < 0) return Break(ERROR_BROKEN_PIPE);
  return RunRequest(*this, driver_id_, code, in, in_size, out, out_size);
}

namespace {

// A socket file, told from a later one at the same path even where the
// filesystem gives a freed inode number to the next file at once: by its
// birth time, or where the filesystem keeps none, its change time.
struct SocketFile {
  uint32_t device_major = 0;
  uint32_t device_minor = 0;
  uint64_t inode = 0;
  int64_t made_seconds = 0;
  uint32_t made_nanoseconds = 0;

  bool operator==(const SocketFile&) const = default;
};

// 0, or the errno of a failed look.
int LookAt(const char* path, SocketFile* file) {
  struct statx st;
  if (statx(AT_FDCWD, path, 0, STATX_INO | STATX_CTIME | STATX_BTIME, &st) != 0) return errno;
  const statx_timestamp& made = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
  file->device_major = st.stx_dev_major;
  file->device_minor = st.stx_dev_minor;
  file->inode = st.stx_ino;
  file->made_seconds = made.tv_sec;
  file->made_nanoseconds = made.tv_nsec;
  return 0;
}

// What tells one driver instance from another at the same path: the socket
// file it listens on, the listening process, and whether that process is
// still there.
struct Instance {
  SocketFile file;
  pid_t pid = 0;
  int pidfd = -1;  // -1: the system gave none, and the other marks must do
};

class SocketEndpoint : public DriverEndpoint {
 public:
  SocketEndpoint(const sockaddr_un& address, Instance instance, uint64_t driver_id, LinkMaker make_link)
      : address_(address), instance_(instance), driver_id_(driver_id), make_link_(make_link) {}
  ~SocketEndpoint() override {
    if (instance_.pidfd >= 0) close(instance_.pidfd);
  }
  SocketEndpoint(const SocketEndpoint&) = delete;
  SocketEndpoint& operator=(const SocketEndpoint&) = delete;

  std::unique_ptr<DriverTransport> Connect(DWORD* error, bool* gone) override;

 private:
  enum class PathCheck { kSame, kChanged, kUnknown };
  // Whether the path still names the socket file seen at open; kUnknown
  // with *error set when it cannot be told.
  PathCheck CheckPath(DWORD* error) const;
  bool ListenerExited() const;

  const sockaddr_un address_;
  const Instance instance_;
  const uint64_t driver_id_;
  const LinkMaker make_link_;
};

SocketEndpoint::PathCheck SocketEndpoint::CheckPath(DWORD* error) const {
  SocketFile now;
  if (const int failure = LookAt(address_.sun_path, &now); failure != 0) {
    if (failure == ENOENT || failure == ENOTDIR) return PathCheck::kChanged;
    *error = ErrorFromErrno(failure);
    return PathCheck::kUnknown;
  }
  return now == instance_.file ? PathCheck::kSame : PathCheck::kChanged;
}

bool SocketEndpoint::ListenerExited() const {
  return instance_.pidfd >= 0 && process_descriptor::Exited(instance_.pidfd);
}

std::unique_ptr<DriverTransport> SocketEndpoint::Connect(DWORD* error, bool* gone) {
  *gone = false;
  // Checked before connecting, so that no other driver ever sees a
  // connection of this handle, and after, for one that took the path
  // meanwhile.
  PathCheck path = ListenerExited() ? PathCheck::kChanged : CheckPath(error);
  if (path == PathCheck::kUnknown) return nullptr;
  Dialled dialled;
  if (path == PathCheck::kSame) {
    dialled = Dial(address_);
    if (dialled.fd < 0) {
      if (!NoDriverThere(dialled.failure)) {
        *error = ErrorFromErrno(dialled.failure);
        return nullptr;
      }
      path = PathCheck::kChanged;
    } else if (dialled.peer.pid != instance_.pid || CheckPath(error) != PathCheck::kSame) {
      path = PathCheck::kChanged;
    }
  }
  if (path == PathCheck::kChanged) {
    if (dialled.fd >= 0) close(dialled.fd);
    *gone = true;
    *error = ERROR_BROKEN_PIPE;
    return nullptr;
  }
  return make_link_(dialled.fd, driver_id_);
}

}  // namespace

std::unique_ptr<DriverEndpoint> OpenSocketEndpoint(const std::string& path, uint64_t driver_id, LinkMaker make_link,
                                                   std::unique_ptr<DriverTransport>* first, DWORD* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Instance instance;
  if (const int failure = LookAt(address.sun_path, &instance.file); failure != 0) {
    *error = ErrorFromErrno(failure);
    return nullptr;
  }
  Dialled dialled = Dial(address);
  if (dialled.fd < 0) {
    *error = NoDriverThere(dialled.failure) ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(dialled.failure);
    return nullptr;
  }
  if (dialled.peer.uid != device_directory::DeviceUser()) {
    close(dialled.fd);
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  instance.pid = dialled.peer.pid;
  instance.pidfd = process_descriptor::OfPeer(dialled.fd, dialled.peer.pid);
  *first = make_link(dialled.fd, driver_id);
  return std::make_unique<SocketEndpoint>(address, instance, driver_id, make_link);
}

}  // namespace kavri::platform
