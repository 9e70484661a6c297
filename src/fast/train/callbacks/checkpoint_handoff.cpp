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
    : root_(std::move(root)), descriptor_folders_(descriptor_folders()) {
  std::string pattern = temporary_base + "/quorvel-upload-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {  // mode 0700: the links are this process's alone
    fail(errno, temporary_base);
    return;
  }
  directory_ = pattern;
  directory_fd_ = Descriptor(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory_fd_.get() < 0) fail(errno, directory_);
}

FileHandoff::~FileHandoff() {
  release();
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
  // Where the listed place no longer holds a regular file reached through
  // real directories it is not sent; other errors concern the listed file.
  auto opening_failed = [&](int error_number) {
    if (no_longer_listed(error_number)) return Outcome::kChanged;
    return fail(error_number, file.local);
  };
  Descriptor below_root;  // the directory reached so far, once below the root
  int directory = root_.get();
  for (size_t index = 0; index + 1 < parts.size(); ++index) {
    Descriptor next(openat(directory, parts[index].c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return opening_failed(errno);
    below_root = std::move(next);
    directory = below_root.get();
  }
  // Looked at before it is opened: opening a device or a pipe put in its
  // place could act on it or wait.
  struct stat info {};
  if (fstatat(directory, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return opening_failed(errno);
  }
  if (!S_ISREG(info.st_mode)) return Outcome::kChanged;
  Descriptor opened(openat(directory, parts.back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (opened.get() < 0) return opening_failed(errno);
  if (fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Outcome::kChanged;

  // Named as the file: a client may show the name or guess the content type from it.
  size_t slash = file.relative.rfind('/');
  std::string name = slash == std::string::npos ? file.relative : file.relative.substr(slash + 1);
  std::string path = directory_ + "/" + name;
  // The link is used only once it is seen to reach the open file itself.
  for (const std::string& folder : descriptor_folders_) {
    std::string target = folder + std::to_string(opened.get());
    if (symlinkat(target.c_str(), directory_fd_.get(), name.c_str()) != 0) {
      return fail(errno, path);
    }
    struct stat reached {};
    if (fstatat(directory_fd_.get(), name.c_str(), &reached, 0) == 0 &&
        reached.st_dev == info.st_dev && reached.st_ino == info.st_ino) {
      file_ = std::move(opened);
      name_ = std::move(name);
      path_ = std::move(path);
      return Outcome::kReady;
    }
    unlinkat(directory_fd_.get(), name.c_str(), 0);
  }
  return fail(ENXIO, path);  // /proc shows no way to this process's descriptors
}

void FileHandoff::release() {
  if (file_.get() < 0) return;
  unlinkat(directory_fd_.get(), name_.c_str(), 0);
  file_.reset();
  path_.clear();
}

}  // namespace quorvel::checkpoint
