// The announcements a published manifest makes in comment lines: what a publisher tells the
// launchers that know the line, and what older launchers skip as a comment. One table row per
// announcement (prefix and handler, in manifest_announcements.cpp) reads them all.
//
// To add one: a field in manifest_announcements, its prefix constant here, a handler and a row
// in announcement_rows, and a case in tests/updater/manifest_announcements_test.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "# release-serial N": a signed release's serial, 1 to 18 decimal digits and nothing else.
constexpr const char *release_serial_prefix = "# release-serial ";
// "# hash <kind>": what the records' hash texts are. Only "sha256" is known: each hash is then
// the SHA-256 of its file in 64 lower-case hex digits. Without the line (or with another kind)
// a hash is an opaque text, compared as a whole.
constexpr const char *hash_kind_prefix = "# hash ";
constexpr const char *hash_kind_sha256 = "sha256";
// The whole line as a publisher writes it (without line feed).
constexpr const char *hash_sha256_line = "# hash sha256";

// "# withdrawn NAME": the studio withdrew the file NAME (the rest of the line, as a record's name
// is): launchers remove it and never download it while the line is there.
constexpr const char *withdrawn_prefix = "# withdrawn ";
// "# rollout PERCENT NAME": the file NAME goes to PERCENT (1 to 99) of the players only; the
// others keep what they have, as if it were not yet published. 100 is no rollout: not written.
constexpr const char *rollout_prefix = "# rollout ";
// A manifest's withdrawals and rollouts beyond these counts are ordinary comments.
constexpr int manifest_withdrawn_max = 4096;
constexpr int manifest_rollouts_max = 16;

struct manifest_rollout {
    int percent = 100;
    std::string name;
};

// What one manifest announced; a fresh value is what a manifest without announcements says.
struct manifest_announcements {
    int64_t release_serial = -1;        // of the first well-formed release-serial line; -1 for none
    bool hash_is_sha256 = false;        // a "# hash sha256" line was read
    std::vector<std::string> withdrawn; // names, sorted bytewise, each once
    std::vector<manifest_rollout> rollouts; // in manifest order

    // Whether `name` is withdrawn.
    bool is_withdrawn(const char *name) const;
    // The share of players, in percent, that `name` goes to: 100 unless a rollout line names it
    // (the first such line counts).
    int rollout_percent(const char *name) const;
};

// Takes one comment line of a manifest (no line feed; a carriage return stays part of it). 1
// when it is a well-formed announcement of the table, whose handler then recorded what it says
// in *out; 0 for any other line, *out untouched (a line that starts like an announcement but is
// malformed is an ordinary comment). A null line gives 0.
int take_manifest_announcement(const char *line, manifest_announcements *out);

// 1 with *serial for a line that is release_serial_prefix followed by 1 to 18 digits and
// nothing else; 0 (serial untouched) for any other line.
int parse_release_serial_line(const char *line, int64_t *serial);
