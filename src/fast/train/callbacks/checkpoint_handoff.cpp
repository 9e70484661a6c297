#include "checkpoint_handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

namespace quorvel::checkpoint {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Errors by which the listed name no longer leads to a regular file inside
// the directory: a part is gone, or has become a link or a file.
bool no_longer_listed(int error_number) {
  return error_number == ENOENT || error_number == ELOOP || error_number == ENOTDIR;
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

std::string because(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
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

// Where relative listed paths start; empty when it cannot be told.
std::string working_directory() {
  std::unique_ptr<char, decltype(&free)> path(getcwd(nullptr, 0), &free);
  return path ? std::string(path.get()) : std::string();
}

}  // namespace

FileHandoff::FileHandoff(Descriptor root, std::string real_root,
                         const std::optional<std::string>& temporary_base,
                         const std::string& no_base_reason)
    : root_(std::move(root)), real_root_(std::move(real_root)),
      descriptor_folders_(descriptor_folders()), working_directory_(working_directory()) {
  if (!temporary_base) {
    no_directory_reason_ = no_base_reason;
    return;
  }
  std::string pattern = *temporary_base + "/quorvel-upload-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {  // mode 0700: the links are this process's alone
    int error_number = errno;
    no_directory_reason_ =
        because("no private directory could be made in " + *temporary_base, error_number);
    return;
  }
  directory_fd_ = Descriptor(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory_fd_.get() < 0) {
    int error_number = errno;
    no_directory_reason_ = because("the private directory " + pattern + " could not be opened", error_number);
    rmdir(pattern.c_str());
    return;
  }
  directory_ = pattern;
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

// Follows the listed name from the checkpoint directory one component at a
// time, never through a link unless the listing met one there, and never out
// of the directory, and opens the regular file it leads to.
FileHandoff::Outcome FileHandoff::open_listed(const CheckpointFile& file, Descriptor& opened,
                                              struct stat& info) {
  // Where the listed name no longer leads to a regular file inside, the file
  // is not sent; other errors concern the listed file.
  auto opening_failed = [&](int error_number) {
    if (no_longer_listed(error_number)) return Outcome::kChanged;
    return fail(error_number, file.local);
  };
  std::deque<std::string> pending = components(file.relative);
  std::vector<std::string> reached;  // the real directories walked from the root
  Descriptor below_root;             // the last of them, once below the root
  int directory = root_.get();
  // Opens the directories of `reached` again from the root.
  auto walk_reached = [&]() -> std::optional<Outcome> {
    below_root.reset();
    directory = root_.get();
    for (const std::string& step : reached) {
      Descriptor next(openat(directory, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return opening_failed(errno);
      below_root = std::move(next);
      directory = below_root.get();
    }
    return std::nullopt;
  };
  // Goes on from the real path `absolute` when it lies inside the directory;
  // else tells how the file ends.
  auto reenter = [&](const std::string& absolute) -> std::optional<Outcome> {
    std::optional<std::string> real = real_path(absolute);
    if (!real) return opening_failed(errno);
    if (!lies_inside(*real, real_root_)) return Outcome::kChanged;
    std::deque<std::string> rest = components(path_below(*real, real_root_));
    rest.insert(rest.end(), pending.begin(), pending.end());
    pending = std::move(rest);
    reached.clear();
    return walk_reached();
  };
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (reached.empty()) {
        // Above the directory: inside again only by way of its own name.
        std::string absolute = real_root_ + "/..";
        for (const std::string& next : pending) absolute += "/" + next;
        pending.clear();
        if (std::optional<Outcome> end = reenter(absolute)) return *end;
        continue;
      }
      reached.pop_back();
      if (std::optional<Outcome> end = walk_reached()) return *end;
      continue;
    }
    // Looked at before it is opened: opening a device or a pipe put in its
    // place could act on it or wait.
    if (fstatat(directory, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return opening_failed(errno);
    }
    if (S_ISLNK(info.st_mode)) {
      if (!file.through_link || ++links > kMaxLinks) return Outcome::kChanged;
      std::string target(PATH_MAX, '\0');
      ssize_t length = readlinkat(directory, part.c_str(), target.data(), target.size());
      if (length < 0 && errno == EINVAL) {
        pending.push_front(std::move(part));  // no longer a link: looked at anew
        continue;
      }
      if (length < 0) return opening_failed(errno);
      if (static_cast<size_t>(length) == target.size()) return Outcome::kChanged;  // no path could hold it
      target.resize(static_cast<size_t>(length));
      if (!target.empty() && target[0] == '/') {
        if (std::optional<Outcome> end = reenter(target)) return *end;
        continue;
      }
      std::deque<std::string> inner = components(target);
      pending.insert(pending.begin(), inner.begin(), inner.end());
      continue;
    }
    if (S_ISDIR(info.st_mode) && !pending.empty()) {
      Descriptor next(openat(directory, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return opening_failed(errno);
      reached.push_back(std::move(part));
      below_root = std::move(next);
      directory = below_root.get();
      continue;
    }
    // The name must end here, at a regular file.
    if (!S_ISREG(info.st_mode) || !pending.empty()) return Outcome::kChanged;
    opened = Descriptor(openat(directory, part.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) return opening_failed(errno);
    if (fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Outcome::kChanged;
    return Outcome::kReady;
  }
  return Outcome::kChanged;  // the name leads to a directory
}

FileHandoff::Outcome FileHandoff::prepare(const CheckpointFile& file) {
  release();
  Descriptor opened;
  Outcome outcome = open_listed(file, opened, info_);
  if (outcome != Outcome::kReady) return outcome;
  file_ = std::move(opened);

  std::string reason = no_directory_reason_;
  if (directory_fd_.get() >= 0) {
    // Named as the file: a client may show the name or guess the content type from it.
    size_t slash = file.relative.rfind('/');
    std::string name = slash == std::string::npos ? file.relative : file.relative.substr(slash + 1);
    switch (link_privately(name, reason)) {
      case Linked::kYes:
        return Outcome::kReady;
      case Linked::kUnreachable:
        reason = "no link in " + directory_ + " reaches the open file";
        break;
      case Linked::kRefused:
        break;
    }
  }
  if (use_descriptor_path(reason)) return Outcome::kReady;
  // No descriptor path reaches the file: the listed path, when it does.
  path_ = file.local.empty() || file.local[0] == '/' ? file.local : working_directory_ + "/" + file.local;
  if (!listed_path_reaches_file()) {
    release();
    return Outcome::kChanged;
  }
  took(Route::kListedPath, "", "/proc shows no way to this process's open files");
  return Outcome::kReady;
}

bool FileHandoff::listed_path_reaches_file() const {
  struct stat listed {};
  return stat(path_.c_str(), &listed) == 0 && same_file(listed, info_);
}

bool FileHandoff::still_handed_out() const {
  return route_ != Route::kListedPath || listed_path_reaches_file();
}

// Links the open file into the private directory through the first descriptor
// folder whose link is seen to reach it.
FileHandoff::Linked FileHandoff::link_privately(const std::string& name, std::string& refusal) {
  std::string path = directory_ + "/" + name;
  for (const std::string& folder : descriptor_folders_) {
    std::string target = folder + std::to_string(file_.get());
    if (symlinkat(target.c_str(), directory_fd_.get(), name.c_str()) != 0) {
      int error_number = errno;
      refusal = because("the link " + path + " could not be made", error_number);
      return Linked::kRefused;
    }
    struct stat reached {};
    if (fstatat(directory_fd_.get(), name.c_str(), &reached, 0) == 0 && same_file(reached, info_)) {
      name_ = name;
      path_ = std::move(path);
      route_ = Route::kPrivateLink;
      return Linked::kYes;
    }
    unlinkat(directory_fd_.get(), name.c_str(), 0);
  }
  return Linked::kUnreachable;
}

// Hands out the open file's own path under the first descriptor folder that
// reaches it, if any; `reason` says why no private link serves.
bool FileHandoff::use_descriptor_path(const std::string& reason) {
  for (const std::string& folder : descriptor_folders_) {
    std::string path = folder + std::to_string(file_.get());
    struct stat reached {};
    if (stat(path.c_str(), &reached) == 0 && same_file(reached, info_)) {
      path_ = std::move(path);
      took(Route::kDescriptorPath, folder, reason);
      return true;
    }
  }
  return false;
}

void FileHandoff::took(Route route, std::string through, std::string reason) {
  route_ = route;
  bool& warned = warned_[static_cast<int>(route)];
  if (warned) return;
  warned = true;
  new_fallback_ = Fallback{route, std::move(through), std::move(reason)};
}

std::optional<FileHandoff::Fallback> FileHandoff::take_new_fallback() {
  return std::exchange(new_fallback_, std::nullopt);
}

void FileHandoff::release() {
  if (!name_.empty()) unlinkat(directory_fd_.get(), name_.c_str(), 0);
  name_.clear();
  file_.reset();
  path_.clear();
}

}  // namespace quorvel::checkpoint
