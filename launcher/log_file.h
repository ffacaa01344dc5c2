// The debug log kept below a size: a log that has grown past the limit is moved aside once at
// start-up, so one older generation is kept beside the log the run starts afresh.
#pragma once

#include <cstdint>

// A log larger than this is moved aside at start-up.
constexpr int64_t log_file_size_limit = 4L * 1024 * 1024;
// The name the moved log takes, in the same folder as the log.
constexpr const char *old_log_file_name = "/pelter_launcher_log.old.txt";

// When `path` is a regular file of more than `limit` bytes, renames it to `old_path` (replacing
// an older generation there) and returns the size it had. Returns 0 when it is left alone (not
// that large, missing, or not a regular file: a link or anything else is never moved) and -1
// when the rename failed (errno tells why; the log is then left as it was).
int64_t move_large_log_aside(const char *path, const char *old_path, int64_t limit);
