// The publisher's check of what it made: a patch applied, or a compressed file inflated, with the
// same code as the launcher uses, and the result compared byte for byte with the new file.
#pragma once

// Applies the patch file `patch_path` to `old_path` and compares the result with `new_path`.
// 1 when the patch is accepted and gives exactly the new file; 0 (reported: the applier's
// refusal, or the first byte that differs) otherwise. Nothing is written to disk.
[[nodiscard]] int delta_check_patch(const char *old_path, const char *new_path,
                                    const char *patch_path);

// Inflates `compressed_path` and compares the result with `new_path`, the same way.
[[nodiscard]] int delta_check_compressed(const char *new_path, const char *compressed_path);
