// Unpacking a zip archive into a folder. Archives come from outside (a
// camera's flash), so every entry is checked before anything is written:
// names that are absolute, carry a drive letter or a ".." part (with "/" or
// "\" as separator) are refused, as are links and other special entries, and
// the number of entries and the bytes unpacked are capped. Files are only
// ever created below the folder: sub-folders are walked without following
// links.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::platform {

inline constexpr std::size_t kZipMaxEntries = 64;
inline constexpr uint64_t kZipMaxBytes = uint64_t{64} << 20;  // all entries together

// Called with each extracted file's path (the folder joined with the entry
// name, valid during the call) and the caller's argument; a negative result
// stops the extraction.
using ZipEntryCallback = int (*)(const char *path, void *arg);

// Extracts every entry of the archive at `archive` into `folder` (which
// must exist), creating sub-folders as entry names require. Returns 0 on
// success; -1 when the archive cannot be read, an entry is refused or a
// cap is passed (then nothing was written), -2 when writing or unpacking
// failed part-way, or the callback's own negative result when it stopped
// the extraction. A failure part-way leaves the files already written.
int zip_extract(const char *archive, const char *folder, ZipEntryCallback callback, void *arg);

}  // namespace vx::platform
