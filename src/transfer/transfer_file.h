// The host-side files of a transfer: opened through the platform layer
// (so "\" separates folders), closed by their owner.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/fs.h"

namespace vx::transfer {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` once, for reading or (created or truncated) for writing,
// refusing anything but a regular file. Null, after a log line under `fn`
// with the reason, for a null path or a file that cannot be used.
File open_file(const char *path, vx::platform::FileUse use, const char *fn);

// Bytes in a regular file by its end position; -1 for anything else or
// when that cannot be told.
int64_t file_size(std::FILE *f);

// Reads from the start until `size` bytes or the end of the file. The
// buffer grows with what actually arrives, so a size that lies (a folder,
// a file that shrinks) costs no more than the real content. Throws
// std::bad_alloc when that content does not fit in memory.
std::vector<uint8_t> read_up_to(std::FILE *f, uint64_t size);

}  // namespace vx::transfer
