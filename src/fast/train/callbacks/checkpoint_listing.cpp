#include "checkpoint_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <set>
#include <utility>

namespace quorvel::checkpoint {
namespace {

std::string child_path(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// One name of an entry: as the caller gave it, relative to the checkpoint
// directory, and where it really lies.
struct Place {
  std::string local;
  std::string relative;
  std::string real;
};

using Identity = std::pair<dev_t, ino_t>;

// What a walk meets: a file, or a link to a directory, followed only once
// every directory's own name is known.
struct Found {
  Place place;
  bool directory_link = false;
  Identity directory{};
};

// A directory being walked: its names, read at once so that no descriptor
// stays open per level, and the next one to visit.
struct Frame {
  Place place;
  std::vector<std::string> names;
  size_t next = 0;
};

struct Walker {
  std::string real_root;
  // Every directory walked so far, root first: a directory reached again
  // through another name (a link, a link back up, a bind mount) is not
  // walked again, so links can neither multiply the listing nor make it endless.
  std::set<Identity> walked;
  CheckpointListing listing;

  void skip(const std::string& local, int error_number, bool directory) {
    // An entry removed since its directory was read is simply not there.
    if (error_number == ENOENT) return;
    listing.skipped.push_back({local, error_number, directory});
  }

  // The names in `place` not beginning with "."; none when it cannot be opened.
  std::optional<std::vector<std::string>> read_names(const Place& place) {
    DIR* directory = opendir(place.real.c_str());
    if (directory == nullptr) {
      listing.skipped.push_back({place.local, errno, true});
      return std::nullopt;
    }
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      dirent* entry = readdir(directory);
      if (entry == nullptr) {
        if (errno != 0) listing.skipped.push_back({place.local, errno, true});
        break;
      }
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(directory);
    return names;
  }

  // Appends what `place` holds to `found`, depth first in directory order,
  // descending real directories in place. Returns false when `place` itself
  // could not be opened.
  bool walk(const Place& place, std::vector<Found>& found) {
    std::optional<std::vector<std::string>> names = read_names(place);
    if (!names) return false;
    std::vector<Frame> pending;
    pending.push_back({place, std::move(*names)});
    while (!pending.empty()) {
      Frame& top = pending.back();
      if (top.next == top.names.size()) {
        pending.pop_back();
        continue;
      }
      const std::string& name = top.names[top.next++];
      Place child{child_path(top.place.local, name),
                  top.place.relative.empty() ? name : top.place.relative + "/" + name,
                  child_path(top.place.real, name)};
      if (!visit(child, found)) continue;
      names = read_names(child);
      if (names) pending.push_back({std::move(child), std::move(*names)});
    }
    return true;
  }

  // Records a file or a directory link; returns true for a real directory
  // not walked yet, which the caller descends.
  bool visit(const Place& place, std::vector<Found>& found) {
    struct stat info {};
    if (lstat(place.real.c_str(), &info) != 0) {
      skip(place.local, errno, false);
      return false;
    }
    if (S_ISLNK(info.st_mode)) {
      std::optional<std::string> target = real_path(place.real);
      if (!target) {
        skip(place.local, errno, false);  // a dangling link is gone, not an error
        return false;
      }
      // Links out of the checkpoint directory are not followed.
      if (!lies_inside(*target, real_root)) return false;
      if (stat(target->c_str(), &info) != 0) {
        skip(place.local, errno, false);
        return false;
      }
      Place followed{place.local, place.relative, *target};
      if (S_ISREG(info.st_mode)) found.push_back({std::move(followed)});
      if (S_ISDIR(info.st_mode)) {
        found.push_back({std::move(followed), true, {info.st_dev, info.st_ino}});
      }
      return false;
    }
    if (S_ISREG(info.st_mode)) {
      found.push_back({place});
      return false;
    }
    return S_ISDIR(info.st_mode) && walked.emplace(info.st_dev, info.st_ino).second;
  }

  CheckpointFile file_of(Place place) const {
    std::string inside = place.real.substr(real_root == "/" ? 1 : real_root.size() + 1);
    return {std::move(place.relative), std::move(place.local), std::move(inside)};
  }

  // Lists the files in order, following each link to a directory in its
  // place when that directory was not walked under any other name.
  void expand(std::vector<Found> found) {
    std::vector<Found> pending(std::make_move_iterator(found.rbegin()),
                               std::make_move_iterator(found.rend()));
    while (!pending.empty()) {
      Found next = std::move(pending.back());
      pending.pop_back();
      if (!next.directory_link) {
        listing.files.push_back(file_of(std::move(next.place)));
        continue;
      }
      if (!walked.insert(next.directory).second) continue;
      std::vector<Found> inner;
      walk(next.place, inner);
      pending.insert(pending.end(), std::make_move_iterator(inner.rbegin()),
                     std::make_move_iterator(inner.rend()));
    }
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
  if (root == "/") return path.size() > 1 && path[0] == '/';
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
  walker.listing.real_root = *real_root;
  walker.walked.emplace(info.st_dev, info.st_ino);
  // Every directory with a name of its own is walked first, so that a link
  // met earlier in directory order cannot take that name's place.
  std::vector<Found> found;
  if (!walker.walk({root, "", *real_root}, found)) {
    // Nothing of the save could be sent: the upload fails instead.
    walker.listing.error_number = walker.listing.skipped.back().error_number;
    walker.listing.skipped.pop_back();
    return std::move(walker.listing);
  }
  walker.expand(std::move(found));
  return std::move(walker.listing);
}

}  // namespace quorvel::checkpoint
