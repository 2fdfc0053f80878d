// SPDX-License-Identifier: MIT
// Named sections: CreateFileMappingA (paging-file backed, by name),
// MapViewOfFile and UnmapViewOfFile.
//
// A section named N is the file DIR/sections/<N encoded>, where DIR is the
// device directory. Every process that holds the section (by a handle or a
// view) keeps a shared flock on its own open of the file; the file counts as
// existing only while someone holds such a lock. Creating, opening and
// removing run under an exclusive flock of DIR/sections/.lock, so that a
// closer that finds no other holder (its exclusive non-blocking lock
// succeeds) removes the file before anyone can open it, and a file left by
// holders that died is found unheld and made anew. The closer that removes
// the last section file also removes the lock file and the sections
// directory, leaving the device directory as it found it; whoever is granted
// the lock checks that its lock file is still the linked one, and starts
// again if a closer removed it meanwhile.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "device_directory.h"
#include "fork_locks.h"
#include "handles.h"
#include "seam/win32.h"
#include "win32_errors.h"

namespace kavri::platform {
namespace {

constexpr char kSectionsDirectory[] = "sections";
constexpr char kLockFile[] = ".lock";
// How often a create starts again because a closer removed the sections
// directory between opening and locking it.
constexpr int kMaxAttempts = 100;

// The file name of a section: letters, digits, '-' and '_' stand as they
// are, every other byte as %XX. The result never starts with '.' and holds no
// '/', so it is always one entry of the sections directory.
std::string EncodeSectionName(const char* name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  return encoded;
}

int Flock(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// An exclusive lock on a sections directory's lock file, for as long as it
// lives.
class DirectoryLock {
 public:
  explicit DirectoryLock(int dir_fd) {
    fd_ = openat(dir_fd, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && Flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) {
      // A directory that a closer removed takes no new lock file.
      stale_ = errno == ENOENT;
      error_ = ErrorFromErrno(errno);
      return;
    }
    struct stat lock;
    struct stat named;
    struct stat directory;
    stale_ = !(fstat(fd_, &lock) == 0 && fstatat(dir_fd, kLockFile, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               lock.st_dev == named.st_dev && lock.st_ino == named.st_ino && fstat(dir_fd, &directory) == 0 &&
               directory.st_nlink > 0);
  }
  ~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return fd_ >= 0 && !stale_; }
  // True when a closer removed the lock file or the directory before the
  // lock was granted: it guards nothing then, and is to be taken anew.
  bool stale() const { return stale_; }
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  bool stale_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// Whether the sections directory holds nothing but its lock file.
bool OnlyTheLockIsLeft(int dir_fd) {
  const int fd = dup(dir_fd);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) close(fd);
    return false;
  }
  rewinddir(d);
  bool only_lock = true;
  while (const dirent* e = readdir(d)) {  // NOLINT(concurrency-mt-unsafe): the stream is this call's own
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != kLockFile) only_lock = false;
  }
  closedir(d);
  return only_lock;
}

// Under the directory lock: removes the lock file and the sections
// directory once no section file is left in it.
void RemoveIfEmpty(int dir_fd) {
  if (!OnlyTheLockIsLeft(dir_fd)) return;
  unlinkat(dir_fd, kLockFile, 0);
  const int parent = openat(dir_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  unlinkat(parent, kSectionsDirectory, AT_REMOVEDIR);
  close(parent);
}

// One process's hold on a section file. The last holder anywhere removes
// the file when it lets go.
class SectionFile {
 public:
  SectionFile(int dir_fd, std::string file_name, int fd, uint64_t size)
      : dir_fd_(dir_fd), file_name_(std::move(file_name)), fd_(fd), size_(size), holder_(getpid()) {}
  ~SectionFile();
  SectionFile(const SectionFile&) = delete;
  SectionFile& operator=(const SectionFile&) = delete;

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  const int dir_fd_;
  const std::string file_name_;
  const int fd_;
  const uint64_t size_;
  const pid_t holder_;
};

SectionFile::~SectionFile() {
  // A forked child shares its parent's open file, and with it the parent's
  // lock: only the process that opened the file may let go of it.
  if (getpid() == holder_) {
    // While this file is in it, no closer removes the directory or its lock.
    DirectoryLock lock(dir_fd_);
    struct stat mine;
    struct stat named;
    if (lock.held() && Flock(fd_, LOCK_EX | LOCK_NB) == 0 && fstat(fd_, &mine) == 0 &&
        fstatat(dir_fd_, file_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      unlinkat(dir_fd_, file_name_.c_str(), 0);
      RemoveIfEmpty(dir_fd_);
    }
  }
  close(fd_);
  close(dir_fd_);
}

class Section : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kSection;
  explicit Section(std::shared_ptr<SectionFile> file) : Object(kKind), file_(std::move(file)) {}
  const std::shared_ptr<SectionFile>& file() const { return file_; }

 private:
  std::shared_ptr<SectionFile> file_;
};

struct View {
  size_t length;
  std::shared_ptr<SectionFile> file;  // a view holds its section
};

struct ViewTable {
  Mutex mu;
  std::map<uintptr_t, View> views GUARDED_BY(mu);  // by base address
};

// Never destroyed: views are unmapped while the library unloads.
ViewTable& views() {
  static ViewTable* const t = new ViewTable();
  return *t;
}

// Opens the sections directory inside the device directory, making it if it
// is missing. Returns -1 with *error set when either may not be trusted.
int OpenSectionsDirectory(DWORD* error) {
  const int device_fd = OpenTrustedDirectory(AT_FDCWD, device_directory::Find().path.c_str(), error);
  if (device_fd < 0) return -1;
  int fd = -1;
  // A closer may remove the directory between the two steps.
  for (int attempt = 0; fd < 0 && attempt < kMaxAttempts; ++attempt) {
    if (mkdirat(device_fd, kSectionsDirectory, 0700) != 0 && errno != EEXIST) {
      *error = ErrorFromErrno(errno);
      break;
    }
    device_directory::Judgement judgement;
    const int trusted = device_directory::OpenTrusted(device_fd, kSectionsDirectory, &judgement);
    if (trusted >= 0) {
      // The trusted descriptor only finds the directory; its entries are read through this one.
      fd = openat(trusted, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) *error = ErrorFromErrno(errno);
      close(trusted);
      break;
    }
    if (judgement.verdict != device_directory::Verdict::kMissing) {
      *error = ErrorFromVerdict(judgement);
      break;
    }
  }
  if (fd < 0 && *error == ERROR_SUCCESS) *error = ERROR_GEN_FAILURE;
  close(device_fd);
  return fd;
}

// Under the directory lock: opens the section file held by someone, or
// makes it anew (also over a file that nobody holds any more). A new file
// gets its storage before anyone maps it, so that no write into a view can
// fault for want of room; when the filesystem has none, the section is not
// made and the file goes again. Returns the descriptor, with a shared lock
// on it, or -1 with *error set.
int OpenOrCreate(int dir_fd, const std::string& file_name, uint64_t size, bool* existed, uint64_t* actual_size,
                 DWORD* error) {
  for (;;) {
    int fd = openat(dir_fd, file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      int failure = posix_fallocate(fd, 0, static_cast<off_t>(size));
      if (failure == 0 && Flock(fd, LOCK_SH) != 0) failure = errno;
      if (failure != 0) {
        *error = ErrorFromErrno(failure);
        unlinkat(dir_fd, file_name.c_str(), 0);
        close(fd);
        RemoveIfEmpty(dir_fd);
        return -1;
      }
      *existed = false;
      *actual_size = size;
      return fd;
    }
    if (errno != EEXIST) break;
    fd = openat(dir_fd, file_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) break;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != device_directory::DeviceUser()) {
      *error = ERROR_ACCESS_DENIED;
      close(fd);
      return -1;
    }
    if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: its holders died without removing it.
      unlinkat(dir_fd, file_name.c_str(), 0);
      close(fd);
      continue;
    }
    if (Flock(fd, LOCK_SH | LOCK_NB) != 0) {
      *error = ErrorFromErrno(errno);
      close(fd);
      return -1;
    }
    *existed = true;
    *actual_size = static_cast<uint64_t>(st.st_size);
    return fd;
  }
  *error = ErrorFromErrno(errno);
  return -1;
}

HANDLE CreateSection(HANDLE file, DWORD protect, DWORD max_high, DWORD max_low, LPCSTR name) {
  const uint64_t size = (static_cast<uint64_t>(max_high) << 32) | max_low;
  if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || name == nullptr || name[0] == '\0' || size == 0 ||
      size > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string file_name = EncodeSectionName(name);
  if (file_name.size() > NAME_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  bool existed = false;
  uint64_t actual_size = 0;
  int dir_fd = -1;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kMaxAttempts; ++attempt) {
    dir_fd = OpenSectionsDirectory(&error);
    if (dir_fd < 0) break;
    bool again = false;
    {
      DirectoryLock lock(dir_fd);
      if (lock.stale()) {
        again = true;
      } else if (!lock.held()) {
        error = lock.error();
      } else {
        fd = OpenOrCreate(dir_fd, file_name, size, &existed, &actual_size, &error);
      }
    }
    if (fd < 0) {
      close(dir_fd);
      dir_fd = -1;
      if (!again) break;
      error = ERROR_GEN_FAILURE;  // the directory kept being removed under us
    }
  }
  if (fd < 0) {
    SetLastError(error);
    return nullptr;
  }
  auto section = std::make_unique<Section>(std::make_shared<SectionFile>(dir_fd, file_name, fd, actual_size));
  HANDLE handle = InsertHandle(std::move(section));
  if (handle != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

LPVOID MapView(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  auto section = Lookup<Section>(mapping);
  if (!section) return nullptr;
  int protection;
  if (access == FILE_MAP_READ) {
    protection = PROT_READ;
  } else if (access == FILE_MAP_WRITE || access == (FILE_MAP_WRITE | FILE_MAP_READ)) {
    protection = PROT_READ | PROT_WRITE;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::shared_ptr<SectionFile>& file = section->file();
  const uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (offset % page != 0 || offset >= file->size() || bytes > file->size() - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t length = bytes != 0 ? bytes : static_cast<size_t>(file->size() - offset);
  void* base = mmap(nullptr, length, protection, MAP_SHARED, file->fd(), static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  ViewTable& t = views();
  MutexLock lock(t.mu);
  t.views[reinterpret_cast<uintptr_t>(base)] = View{length, file};
  return base;
}

BOOL UnmapView(LPCVOID base) {
  std::shared_ptr<SectionFile> file;  // let go of outside the table's lock
  ViewTable& t = views();
  MutexLock lock(t.mu);
  auto it = t.views.find(reinterpret_cast<uintptr_t>(base));
  if (it == t.views.end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  munmap(const_cast<void*>(base), it->second.length);
  file = std::move(it->second.file);
  t.views.erase(it);
  return TRUE;
}

}  // namespace

// The fork handlers are registered by then: a view needs a section handle,
// and the handle table registers them.
Mutex& SectionViewsMutex() { return views().mu; }

}  // namespace kavri::platform

HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES /*sa*/, DWORD protect, DWORD max_high,
                                 DWORD max_low, LPCSTR name) {
  return kavri::platform::CreateSection(file, protect, max_high, max_low, name);
}

LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  return kavri::platform::MapView(mapping, access, offset_high, offset_low, bytes);
}

BOOL WINAPI UnmapViewOfFile(LPCVOID base) { return kavri::platform::UnmapView(base); }
