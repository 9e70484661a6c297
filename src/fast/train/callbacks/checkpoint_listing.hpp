// Listing the checkpoint directory for an upload. Plain C++ without Python:
// the upload runs it with the GIL released.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::checkpoint {

// A regular file of the checkpoint directory: its path relative to the
// directory ("/"-separated) and its local path as listed, both in file-system
// encoding, and whether that path passes through a link (a link to a file, or
// a directory reached through a link).
struct CheckpointFile {
  std::string relative;
  std::string local;
  bool through_link = false;
};

// An entry below the checkpoint directory left out for an error other than
// being gone: a directory that could not be read, or an entry that could not
// be looked at (no search permission, a path past the system's limit).
struct SkippedEntry {
  std::string local;
  int error_number = 0;
  bool unreadable_directory = false;
};

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return descriptor_; }
  void reset() {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
  }

 private:
  int descriptor_ = -1;
};

struct CheckpointListing {
  // The real checkpoint directory, opened before it was listed: files are
  // opened inside it, whatever takes its name afterwards.
  Descriptor root;
  std::string real_root;  // its absolute path with every link resolved, when listed
  std::vector<CheckpointFile> files;
  std::vector<SkippedEntry> skipped;
  int error_number = 0;  // errno of a checkpoint directory that could not be read
};

// The files to upload from `root`, depth first in directory order: regular
// files, and links to regular files or directories whose real path lies
// inside the real checkpoint directory. Each real directory is walked once:
// under its own name when it has one in the listing (the first met, for bind
// mounts), else under the first link met that leads to it. Names beginning
// with "." are skipped at every depth. The directory name is taken literally,
// never as a pattern. A missing directory lists nothing; entries and
// directories gone during the walk are left out without a word. The walk
// keeps its pending directories on the heap, so any depth fits any thread's
// stack.
CheckpointListing list_checkpoint_files(const std::string& root);

// The absolute path of `path` with every link resolved, if it exists; errno
// tells why not.
std::optional<std::string> real_path(const std::string& path);

// Whether the real path `path` lies below the real path `root`.
bool lies_inside(const std::string& path, const std::string& root);

// The part of `path`, which lies inside `root`, below it.
std::string path_below(const std::string& path, const std::string& root);

}  // namespace quorvel::checkpoint
