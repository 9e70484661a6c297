// Whole-file writes: the data goes to a temporary file beside the target,
// which then replaces the target in one rename, so readers never see a
// half-written file and a failed write leaves the old file as it was.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace quorvel {
namespace py = pybind11;

// A path argument (str, bytes or os.PathLike) in the file-system encoding.
std::string file_system_path(py::handle path);

// What a whole-file write does with a symbolic link standing at its path.
enum class AtLink {
  kWriteThrough,  // the link's target is replaced and the link stays, as open() would
  kReplace,       // the link itself is replaced by a regular file; its target is untouched
};

// Replaces `path` with `data`. Runs without the GIL; raises OSError naming the
// path on failure. Missing parent directories are an error, as with open().
void write_file_whole(const std::string& path, std::string_view data,
                      AtLink at_link = AtLink::kWriteThrough);

// Replaces `path` with the UTF-8 encoding of `text`.
void write_text_whole(py::handle path, py::handle text, AtLink at_link = AtLink::kWriteThrough);

// Creates `path` and its missing parents; an existing directory is no error.
void make_directories(py::handle path);

}  // namespace quorvel
