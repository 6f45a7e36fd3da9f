#pragma once
// Whole-file replacement that a reader or a crash never sees half done. Safe on any thread;
// two writers of one file each leave a whole file, the last rename wins.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavlin_base/result.hpp"

namespace tavlin_base {

enum class WriteStep { create_folder, create_temporary, write, flush, close, replace };

// The words failure texts use for a step: "create directory", "create temporary file", "write",
// "flush", "close", "replace".
std::string_view step_name(WriteStep step);

struct WriteFailure {
  WriteStep step;
  int error;  // errno
  std::filesystem::path temporary;  // empty before the temporary exists
};

// Each caller words its own failures.
using DescribeWriteFailure = std::function<std::string(const WriteFailure& failure)>;

// Creates the file's folder, writes `content` to a new temporary beside the file (see
// is_temporary_of; created with `mode` less the umask, never through a link), flushes it to
// disk, renames it over the file and flushes the folder, so the rename lasts too. A link in the
// file's place is replaced, not followed. On failure the temporary is gone, the file as it was,
// and the text is `describe`'s.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view content, mode_t mode,
                                   const DescribeWriteFailure& describe);

// What a bounded read of a user's file found.
struct FileRead {
  std::optional<std::string> content;  // the whole file, when it could be read
  int error = 0;  // errno of a failed open, stat or read (ENOENT: there is no such file)
  std::string failure;  // why there is no content: the system's text, "not a regular file" or "larger than N bytes"
};

// Reads the regular file at `path` (a link is followed), at most `limit` bytes. Never blocks on
// what is not a file: the open does not wait for a fifo's writer, and a fifo, device, socket or
// folder is refused before any read. A file longer than `limit`, or one that grows past it while
// it is read, is refused without reading the rest.
FileRead read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Whether `name` is the name of one of `file`'s temporaries: "." + the file's name + "." + six
// ASCII letters or digits.
bool is_temporary_of(const std::filesystem::path& file, std::string_view name);

// Removes the file's temporaries that were left by writes that never reached their rename (the
// process ended first): regular files only, and only ones untouched for `age`, since another
// process may be writing one right now (a zero `age`: every one). Best effort: fails nothing.
void remove_abandoned_temporaries(const std::filesystem::path& file, std::chrono::seconds age);

}  // namespace tavlin_base
