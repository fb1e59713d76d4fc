// Files and folders. The library's paths are often written Windows-style
// (the default data path is ".\"), so every path the library builds, opens
// or creates goes through native_path(), which treats "\" as a separator.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vx::platform {

// `path` with every "\" turned into "/".
std::string native_path(std::string_view path);

bool dir_exists(std::string_view path);

// Creates one folder (its parent must exist). 0 on success, -1 on failure.
int make_dir(std::string_view path);

// Creates `path` and every missing parent. 0 when the folder exists after.
int make_dirs(std::string_view path);

// Names (not paths) of the entries of `folder` matching the shell wildcard
// `pattern` ("*.bin"), sorted. Empty when the folder cannot be read.
std::vector<std::string> list_dir(std::string_view folder, std::string_view pattern);

// fopen on the native form of `path`.
std::FILE *open_file(std::string_view path, const char *mode);

enum class FileUse { read, write };

// Opens the native form of `path` once, for reading ("rb") or, created or
// truncated, for reading and writing ("wb+"), and keeps it only when it is
// a regular file. Nothing blocks on the way: a FIFO without a peer would
// hang fopen. Null on failure, with `why` telling the reason ("not a
// regular file" or the system's text).
std::FILE *open_regular_file(std::string_view path, FileUse use, std::string &why);

// True when `fd` refers to a regular file.
bool is_regular_fd(int fd);

}  // namespace vx::platform
