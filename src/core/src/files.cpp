#include "quorvel/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>

#include "quorvel/runtime.hpp"

namespace quorvel {
namespace {

// The process umask, read without changing it (umask() would race with
// other threads).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

struct WriteFailure {
  int error_number = 0;
  std::string failed_path;
};

// Where the data really goes: a symbolic link is written through unless the
// caller asks for it to be replaced.
std::string resolved_target(const std::string& path, AtLink at_link) {
  if (at_link == AtLink::kReplace) return path;
  struct stat link_info {};
  if (lstat(path.c_str(), &link_info) != 0 || !S_ISLNK(link_info.st_mode)) return path;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved(real);
  free(real);
  return resolved;
}

// The temporary file sits beside the target under a hidden name, so listings
// that skip dot-files never pick up a write in progress.
std::string temporary_template(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return directory + "." + name + ".tmp-XXXXXX";
}

// An existing file keeps its permissions; a new one, or one that replaces a
// link, gets what open() gives.
mode_t target_mode(const std::string& target) {
  struct stat info {};
  if (lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return 0666 & ~current_umask();
}

WriteFailure write_and_rename(const std::string& path, std::string_view data, AtLink at_link) {
  std::string target = resolved_target(path, at_link);
  std::string temporary = temporary_template(target);
  int fd = mkstemp(temporary.data());
  if (fd < 0) return {errno, path};
  auto fail = [&](int error_number) {
    close(fd);
    unlink(temporary.c_str());
    return WriteFailure{error_number, path};
  };
  if (fchmod(fd, target_mode(target)) != 0) return fail(errno);
  const char* cursor = data.data();
  size_t remaining = data.size();
  while (remaining > 0) {
    ssize_t written = ::write(fd, cursor, remaining);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    cursor += written;
    remaining -= static_cast<size_t>(written);
  }
  if (fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int error_number = errno;
    unlink(temporary.c_str());
    return {error_number, path};
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    int error_number = errno;
    unlink(temporary.c_str());
    return {error_number, path};
  }
  return {};
}

}  // namespace

std::string file_system_path(py::handle path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
  std::string result(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
  Py_DECREF(encoded);
  return result;
}

void write_file_whole(const std::string& path, std::string_view data, AtLink at_link) {
  WriteFailure failure = without_gil([&] { return write_and_rename(path, data, at_link); });
  if (failure.error_number != 0) {
    errno = failure.error_number;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.failed_path.c_str());
    throw py::error_already_set();
  }
}

void write_text_whole(py::handle path, py::handle text, AtLink at_link) {
  std::string target = file_system_path(path);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  write_file_whole(target, std::string_view(utf8, static_cast<size_t>(size)), at_link);
}

void make_directories(py::handle path) {
  py::module_::import("os").attr("makedirs")(path, py::arg("exist_ok") = true);
}

}  // namespace quorvel
