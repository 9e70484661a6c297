// Handing the service client the listed files of one upload. The client opens
// the path it is given, so the path given is not the file's own where that can
// be helped: each file is opened here, inside the listed checkpoint directory
// one component at a time (a link met on the way is followed only where the
// listing met one, and only as far as it stays inside), and the client gets a
// link named as the file, in a private directory, to that open file of this
// process (named by its process id, so that a helper process the client hands
// the path to reads it too). What is sent is thus the regular file that lies
// at the listed name when it is sent, whatever is renamed over or linked into
// the directory, or takes the directory's own name, meanwhile.
//
// Where that private link cannot be made or followed (no temporary folder, a
// full, read-only or `nosymfollow` one) the client gets the open file's path under /proc itself, and
// where /proc shows no way to this process's open files, the listed path (made
// absolute), once it is seen to reach the file opened; whether it still does
// is asked again once the client has read it. Plain C++ without Python.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "checkpoint_listing.hpp"

namespace quorvel::checkpoint {

class FileHandoff {
 public:
  enum class Outcome {
    kReady,    // path() reaches the open file
    kChanged,  // gone, leading out, or not a regular file any more: not sent
    kFailed,   // error_number() tells why
  };

  // How a file reaches the client, best first.
  enum class Route { kPrivateLink, kDescriptorPath, kListedPath };

  // A worse route taken for the first time in this upload: `through` is the
  // folder of the descriptor paths (empty for listed paths), `reason` why the
  // better one could not serve. Both in file-system encoding.
  struct Fallback {
    Route route;
    std::string through;
    std::string reason;
  };

  // Takes the listed checkpoint directory and makes the private directory in
  // `temporary_base`; without one, `no_base_reason` tells why.
  FileHandoff(Descriptor root, std::string real_root,
              const std::optional<std::string>& temporary_base, const std::string& no_base_reason);
  ~FileHandoff();
  FileHandoff(const FileHandoff&) = delete;
  FileHandoff& operator=(const FileHandoff&) = delete;

  // errno of a kFailed prepare(), and the path it concerns.
  int error_number() const { return error_number_; }
  const std::string& error_path() const { return error_path_; }

  // Opens `file` and gives it a path for the client; a file handed out
  // before is released first.
  Outcome prepare(const CheckpointFile& file);
  const std::string& path() const { return path_; }

  // Whether path() still reaches the file handed out: always through /proc;
  // a listed path may have been swapped while the client read it.
  bool still_handed_out() const;

  // The route the last ready prepare() took, when no earlier file of this
  // upload took it; once per route.
  std::optional<Fallback> take_new_fallback();

  // Removes the link and closes the file handed out, if any.
  void release();

 private:
  enum class Linked {
    kYes,
    kUnreachable,  // made, but no link reaches the open file
    kRefused,      // the link could not be made
  };

  Outcome fail(int error_number, const std::string& path);
  Outcome open_listed(const CheckpointFile& file, Descriptor& opened, struct stat& info);
  Linked link_privately(const std::string& name, std::string& refusal);
  bool use_descriptor_path(const std::string& reason);
  bool listed_path_reaches_file() const;
  void took(Route route, std::string through, std::string reason);

  Descriptor root_;
  std::string real_root_;
  // Where /proc shows this process's descriptors, in the order tried.
  std::vector<std::string> descriptor_folders_;
  std::string directory_;  // the private directory, when it could be made
  Descriptor directory_fd_;
  std::string no_directory_reason_;
  std::string working_directory_;
  Descriptor file_;   // the file handed out
  struct stat info_ {};
  std::string name_;  // its link in the private directory, if it has one
  std::string path_;
  Route route_ = Route::kPrivateLink;
  bool warned_[3] = {true, false, false};  // by Route: the private link needs no word
  std::optional<Fallback> new_fallback_;
  int error_number_ = 0;
  std::string error_path_;
};

}  // namespace quorvel::checkpoint
