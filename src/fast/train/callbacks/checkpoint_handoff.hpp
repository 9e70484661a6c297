// Handing the service client the listed files of one upload. The client opens
// the path it is given, so the path given is not the file's own: each file is
// opened here, inside the listed checkpoint directory one component at a time
// without following a link, and the client gets a link named as the file, in
// a private directory, to that open file of this process (named by its
// process id, so that a helper process the client hands the path to reads it
// too). What is sent is thus the regular file that lies at the listed place
// when it is sent, whatever is renamed over or linked into the directory, or
// takes the directory's own name, meanwhile. Plain C++ without Python.
#pragma once

#include <string>
#include <vector>

#include "checkpoint_listing.hpp"

namespace quorvel::checkpoint {

class FileHandoff {
 public:
  enum class Outcome {
    kReady,    // path() reaches the open file
    kChanged,  // gone, a link, or not a regular file any more: not sent
    kFailed,   // error_number() tells why
  };

  // Takes the listed checkpoint directory and makes the private directory in
  // `temporary_base`.
  FileHandoff(Descriptor root, const std::string& temporary_base);
  ~FileHandoff();
  FileHandoff(const FileHandoff&) = delete;
  FileHandoff& operator=(const FileHandoff&) = delete;

  // errno of the last failure, of the construction or of a kFailed prepare(),
  // and the path it concerns.
  int error_number() const { return error_number_; }
  const std::string& error_path() const { return error_path_; }

  // Opens `file` and makes its link; a file handed out before is released first.
  Outcome prepare(const CheckpointFile& file);
  const std::string& path() const { return path_; }

  // Removes the link and closes the file handed out, if any.
  void release();

 private:
  Outcome fail(int error_number, const std::string& path);

  Descriptor root_;
  // Where /proc shows this process's descriptors, in the order tried.
  std::vector<std::string> descriptor_folders_;
  std::string directory_;  // the private directory
  Descriptor directory_fd_;
  Descriptor file_;   // the file handed out
  std::string name_;  // its link in the private directory
  std::string path_;
  int error_number_ = 0;
  std::string error_path_;
};

}  // namespace quorvel::checkpoint
