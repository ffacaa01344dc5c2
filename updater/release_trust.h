// Signed releases: what the launcher asks of a release before it installs any of it when it was
// built with the studio's public key. The manifest's compressed bytes must carry the studio's
// Ed25519 signature (of their SHA-256) in a file beside them, the manifest must name a release
// serial no lower than the highest one accepted before, and every file must match the SHA-256
// its record lists.
#pragma once

#include "net/ed25519_signature.h"
#include "support/fixed_string.h"
#include "updater/manifest_announcements.h"

#include <cstdint>

// The comment line of a signed manifest that names its release serial (release_serial_prefix,
// then the decimal serial) is read with the other announcements (manifest_announcements.h).
// The file in the configuration directory that keeps the highest serial accepted.
constexpr const char *release_serial_file_name = "release_serial.txt";
// A stored serial file larger than this is damaged.
constexpr int64_t release_serial_max_file_size = 64;

// A launcher's trust in signed releases.
struct release_trust {
    int key_ok = 0; // 0: the built-in key is damaged
    unsigned char public_key[ed25519_public_key_length] = {};
    fixed_string serial_path; // where the accepted serial is kept
};

// Fills `trust` from the text of the public key and the configuration directory. 1 when the key
// is a valid key text; 0 otherwise (key_ok 0: every signed release is then refused).
int release_trust_set_up(release_trust *trust, const char *key_text, const char *config_dir);

// 1 with *serial for a text of 1 to 18 digits and nothing else; 0 (serial untouched) otherwise.
int parse_release_serial(const char *text, int64_t *serial);

// The highest serial accepted, from `path`: 1 with *serial, 0 when no file exists; -1 when what
// is there is damaged (not a regular file, too large, not one serial and a line feed), *serial
// then 0. Never waits on a FIFO and never reads more than release_serial_max_file_size bytes.
int release_serial_load(const char *path, int64_t *serial);

// Replaces the file at `path` with `serial` and a line feed, flushed to disk and renamed into
// place (a link there is replaced itself). 1 on success; 0 with the old file left as it was.
[[nodiscard]] int release_serial_store(const char *path, int64_t serial);
