// Listing the checkpoint directory for an upload. Plain C++ without Python:
// the upload runs it with the GIL released.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::checkpoint {

// A regular file of the checkpoint directory: its path relative to the
// directory ("/"-separated), its local path, both in file-system encoding,
// and the file it named when it was listed.
struct CheckpointFile {
  std::string relative;
  std::string local;
  dev_t device = 0;
  ino_t inode = 0;
  bool named_by_link = false;  // the last part of `local` is a symbolic link
};

// A directory below the checkpoint directory that could not be read; the
// listing goes on without what it holds.
struct SkippedDirectory {
  std::string local;
  int error_number = 0;
};

struct CheckpointListing {
  std::vector<CheckpointFile> files;
  std::vector<SkippedDirectory> skipped;
  int error_number = 0;  // errno of a checkpoint directory that could not be read
};

// The files to upload from `root`, depth first in directory order: regular
// files, and links to regular files or directories whose real path lies
// inside the real checkpoint directory. Each real directory is walked once,
// under the first name met; its other names (links, loops back up) are
// skipped. Names beginning with "." are skipped at every depth. The
// directory name is taken literally, never as a pattern. A missing directory
// lists nothing.
CheckpointListing list_checkpoint_files(const std::string& root);

// Whether `file.local` still names the very regular file that was listed: a
// name listed as a plain file must not have become a link since.
bool still_listed(const CheckpointFile& file);

// The absolute path of `path` with every link resolved, if it exists.
std::optional<std::string> real_path(const std::string& path);

// Whether the real path `path` lies below the real path `root`.
bool lies_inside(const std::string& path, const std::string& root);

}  // namespace quorvel::checkpoint
