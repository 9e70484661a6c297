#include "checkpoint_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

namespace quorvel::checkpoint {
namespace {

std::string child_path(const std::string& directory, const char* name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

struct Walker {
  std::string real_root;
  // Every directory walked so far, root first: a directory reached again
  // through another name (a link, a link back up) is not walked again, so
  // links can neither multiply the listing nor make it endless.
  std::set<std::pair<dev_t, ino_t>> walked;
  CheckpointListing listing;

  // `local` names the directory as the caller gave it, `real` where it lies.
  // Returns false when the directory could not be opened.
  bool walk(const std::string& local, const std::string& relative, const std::string& real) {
    DIR* directory = opendir(real.c_str());
    if (directory == nullptr) {
      listing.skipped.push_back({local, errno});
      return false;
    }
    while (true) {
      errno = 0;
      dirent* entry = readdir(directory);
      if (entry == nullptr) {
        if (errno != 0) listing.skipped.push_back({local, errno});
        break;
      }
      if (entry->d_name[0] == '.') continue;
      visit(child_path(local, entry->d_name),
            relative.empty() ? entry->d_name : relative + "/" + entry->d_name,
            child_path(real, entry->d_name));
    }
    closedir(directory);
    return true;
  }

  void visit(const std::string& local, const std::string& relative, const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return;  // gone since the directory was read
    bool is_link = S_ISLNK(info.st_mode);
    std::string real = path;
    if (is_link) {
      std::optional<std::string> target = real_path(path);
      // Dangling links and links out of the checkpoint directory are not followed.
      if (!target || !lies_inside(*target, real_root) || stat(target->c_str(), &info) != 0) {
        return;
      }
      real = *target;
    }
    if (S_ISREG(info.st_mode)) {
      listing.files.push_back({relative, local, info.st_dev, info.st_ino, is_link});
      return;
    }
    if (!S_ISDIR(info.st_mode) || !walked.emplace(info.st_dev, info.st_ino).second) return;
    walk(local, relative, real);
  }
};

}  // namespace

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  free(resolved);
  return result;
}

bool lies_inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

CheckpointListing list_checkpoint_files(const std::string& root) {
  Walker walker;
  std::optional<std::string> real_root = real_path(root);
  struct stat info {};
  if (!real_root || stat(real_root->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return walker.listing;
  }
  walker.real_root = *real_root;
  walker.walked.emplace(info.st_dev, info.st_ino);
  if (!walker.walk(root, "", *real_root)) {
    // Nothing of the save could be sent: the upload fails instead.
    walker.listing.error_number = walker.listing.skipped.back().error_number;
    walker.listing.skipped.pop_back();
  }
  return std::move(walker.listing);
}

bool still_listed(const CheckpointFile& file) {
  struct stat info {};
  if (lstat(file.local.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    // A link was listed for the file inside the directory it led to.
    if (!file.named_by_link || stat(file.local.c_str(), &info) != 0) return false;
  }
  return S_ISREG(info.st_mode) && info.st_dev == file.device && info.st_ino == file.inode;
}

}  // namespace quorvel::checkpoint
