#include "checkpoint_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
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

  // The names in the open `directory` not beginning with "."; closes it.
  std::vector<std::string> read_names(DIR* directory, const std::string& local) {
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      dirent* entry = readdir(directory);
      if (entry == nullptr) {
        if (errno != 0) listing.skipped.push_back({local, errno, true});
        break;
      }
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(directory);
    return names;
  }

  // The names in the directory at `place`; none when it cannot be opened.
  std::optional<std::vector<std::string>> names_in(const Place& place) {
    DIR* directory = opendir(place.real.c_str());
    if (directory == nullptr) {
      skip(place.local, errno, true);
      return std::nullopt;
    }
    return read_names(directory, place.local);
  }

  // Appends what `first` holds to `found`, depth first in directory order,
  // descending real directories in place.
  void walk(Frame first, std::vector<Found>& found) {
    std::vector<Frame> pending;
    pending.push_back(std::move(first));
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
      std::optional<std::vector<std::string>> names = names_in(child);
      if (names) pending.push_back({std::move(child), std::move(*names)});
    }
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
      if (!lies_inside(*target, listing.real_root)) return false;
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
    // Reached through real directories only, a file lies where its relative
    // path says; a link in the path resolves to somewhere else.
    bool through_link = path_below(place.real, listing.real_root) != place.relative;
    return {std::move(place.relative), std::move(place.local), through_link};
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
      std::optional<std::vector<std::string>> names = names_in(next.place);
      if (names) walk({std::move(next.place), std::move(*names)}, inner);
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

std::string path_below(const std::string& path, const std::string& root) {
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

CheckpointListing list_checkpoint_files(const std::string& root) {
  Walker walker;
  CheckpointListing& listing = walker.listing;
  std::optional<std::string> real_root = real_path(root);
  if (!real_root) return std::move(listing);
  // Opened once, before anything runs that could swap it: the files are later
  // opened inside this very directory, not by its name.
  listing.root =
      Descriptor(open(real_root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (listing.root.get() < 0) {
    // A missing directory, or a file in its place, lists nothing.
    if (errno != ENOENT && errno != ENOTDIR) listing.error_number = errno;
    return std::move(listing);
  }
  struct stat info {};
  DIR* directory = nullptr;
  int names = fcntl(listing.root.get(), F_DUPFD_CLOEXEC, 0);
  if (fstat(listing.root.get(), &info) != 0 || names < 0 ||
      (directory = fdopendir(names)) == nullptr) {
    // Nothing of the save could be sent: the upload fails instead.
    listing.error_number = errno;
    if (names >= 0) close(names);
    listing.root.reset();
    return std::move(listing);
  }
  listing.real_root = *real_root;
  walker.walked.emplace(info.st_dev, info.st_ino);
  // Every directory with a name of its own is walked first, so that a link
  // met earlier in directory order cannot take that name's place.
  std::vector<Found> found;
  walker.walk({{root, "", *real_root}, walker.read_names(directory, root)}, found);
  walker.expand(std::move(found));
  return std::move(listing);
}

}  // namespace quorvel::checkpoint
