#include "checkpoint_handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace quorvel::checkpoint {
namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Errors by which the listed place no longer holds a regular file reached
// through real directories: a part is gone, or has become a link or a file.
bool no_longer_listed(int error_number) {
  return error_number == ENOENT || error_number == ELOOP || error_number == ENOTDIR;
}

// The folders under which /proc shows this process's descriptors: first under
// its number as /proc knows it, which another process can follow too (in a
// pid namespace that sees its parent's /proc, getpid() names another
// process there), then /proc/self, which only this process can.
std::vector<std::string> descriptor_folders() {
  std::vector<std::string> folders;
  char number[32];
  ssize_t length = readlink("/proc/self", number, sizeof(number) - 1);
  if (length > 0) folders.push_back("/proc/" + std::string(number, static_cast<size_t>(length)) + "/fd/");
  folders.push_back("/proc/self/fd/");
  return folders;
}

}  // namespace

FileHandoff::FileHandoff(Descriptor root, const std::string& temporary_base)
    : root_(std::move(root)) {
  std::string pattern = temporary_base + "/quorvel-upload-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {  // mode 0700: the links are this process's alone
    fail(errno, temporary_base);
    return;
  }
  directory_ = pattern;
  directory_fd_ = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_fd_ < 0) fail(errno, directory_);
}

FileHandoff::~FileHandoff() {
  release();
  if (directory_fd_ >= 0) close(directory_fd_);
  if (!directory_.empty()) rmdir(directory_.c_str());
}

FileHandoff::Outcome FileHandoff::fail(int error_number, const std::string& path) {
  error_number_ = error_number;
  error_path_ = path;
  return Outcome::kFailed;
}

FileHandoff::Outcome FileHandoff::prepare(const CheckpointFile& file) {
  release();
  std::vector<std::string> parts = components(file.inside);
  int directory = root_.get();
  auto close_directory = [&] {
    if (directory != root_.get()) close(directory);
  };
  // Where the listed place no longer holds a regular file reached through
  // real directories it is not sent; other errors concern the listed file.
  auto opening_failed = [&](int error_number) {
    if (no_longer_listed(error_number)) return Outcome::kChanged;
    return fail(error_number, file.local);
  };
  for (size_t index = 0; index + 1 < parts.size(); ++index) {
    int next = openat(directory, parts[index].c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error_number = errno;
    close_directory();
    if (next < 0) return opening_failed(error_number);
    directory = next;
  }
  // Looked at before it is opened: opening a device or a pipe put in its
  // place could act on it or wait.
  struct stat info {};
  if (fstatat(directory, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    int error_number = errno;
    close_directory();
    return opening_failed(error_number);
  }
  if (!S_ISREG(info.st_mode)) {
    close_directory();
    return Outcome::kChanged;
  }
  int opened = openat(directory, parts.back().c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int error_number = errno;
  close_directory();
  if (opened < 0) return opening_failed(error_number);
  if (fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(opened);
    return Outcome::kChanged;
  }

  // Named as the file: a client may show the name or guess the content type from it.
  size_t slash = file.relative.rfind('/');
  std::string name = slash == std::string::npos ? file.relative : file.relative.substr(slash + 1);
  std::string path = directory_ + "/" + name;
  // The link is used only once it is seen to reach the open file itself.
  for (const std::string& folder : descriptor_folders()) {
    std::string target = folder + std::to_string(opened);
    if (symlinkat(target.c_str(), directory_fd_, name.c_str()) != 0) {
      error_number = errno;
      close(opened);
      return fail(error_number, path);
    }
    struct stat reached {};
    if (fstatat(directory_fd_, name.c_str(), &reached, 0) == 0 && reached.st_dev == info.st_dev &&
        reached.st_ino == info.st_ino) {
      file_ = opened;
      name_ = std::move(name);
      path_ = std::move(path);
      return Outcome::kReady;
    }
    unlinkat(directory_fd_, name.c_str(), 0);
  }
  close(opened);
  return fail(ENXIO, path);  // /proc shows no way to this process's descriptors
}

void FileHandoff::release() {
  if (file_ < 0) return;
  unlinkat(directory_fd_, name_.c_str(), 0);
  close(file_);
  file_ = -1;
  path_.clear();
}

}  // namespace quorvel::checkpoint
