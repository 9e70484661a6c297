// Handing the service client the listed files of one upload. The client opens
// the path it is given, so the path given is not the file's own: each file is
// opened here, inside the checkpoint directory one component at a time
// without following a link, and the client gets a link named as the file, in
// a private directory, to that open file. What is sent is thus the regular
// file that lies at the listed place when it is sent, whatever is renamed
// over or linked into the directory meanwhile. Plain C++ without Python.
#pragma once

#include <string>

#include "checkpoint_listing.hpp"

namespace quorvel::checkpoint {

class FileHandoff {
 public:
  enum class Outcome {
    kReady,    // path() reaches the open file
    kChanged,  // gone, a link, or not a regular file any more: not sent
    kFailed,   // error_number() tells why
  };

  // Opens the real checkpoint directory and makes the private directory.
  explicit FileHandoff(const std::string& real_root);
  ~FileHandoff();
  FileHandoff(const FileHandoff&) = delete;
  FileHandoff& operator=(const FileHandoff&) = delete;

  // errno of the last failure: of the construction, or of a kFailed prepare().
  int error_number() const { return error_number_; }

  // Opens `file` and makes its link; a file handed out before is released first.
  Outcome prepare(const CheckpointFile& file);
  const std::string& path() const { return path_; }

  // Removes the link and closes the file handed out, if any.
  void release();

 private:
  Outcome fail(int error_number);

  int root_ = -1;
  std::string directory_;  // the private directory
  int directory_fd_ = -1;
  int file_ = -1;
  std::string name_;  // the link in the private directory
  std::string path_;
  int error_number_ = 0;
};

}  // namespace quorvel::checkpoint
