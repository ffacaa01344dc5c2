// The whole update of the client's executables, run on the updater thread: fetch the server's
// manifest, choose the files with the launcher's rule, and have the filesystem updater download
// them and record them in the local manifest. Every step is reported to the debug log.
#pragma once

#include "net/http_downloader.h"

struct release_trust;
struct update_site_list;

// What kept an update run from doing its work, for the program to tell its user.
enum class update_problem {
    none,                // the run did what it had to, or had nothing to do
    server_unreachable,  // no connection to the update server, or it broke off
    server_failed,       // the server's answers were not the files it lists
    disk_full,           // no room was left to write a download
    folder_not_writable, // the download folder, or a file in it, cannot be written
    not_trusted,         // the release is not signed with the launcher's key
};

// The problem a failed download stands for: by its kind, and for a failed write by its errno
// (ENOSPC and EDQUOT mean a full disk).
update_problem update_problem_of(download_problem problem, int error);

// What the update asks of the program that runs it. Both calls come on the updater thread.
class executable_updater_client {
public:
    // The share of the selected files' bytes done so far, in percent.
    virtual void set_download_progress(double percent) = 0;
    // Non-zero when beta files are wanted; asked afresh for each beta record, since the player
    // may switch beta-test mode while a run is under way.
    virtual int beta_test_enabled() = 0;
    // The launcher's trust in signed releases, or null for a launcher that takes unsigned ones.
    virtual const release_trust *trusted_release() { return nullptr; }
    // Where the launcher keeps its rollout number (see updater/rollout.h), or null for a
    // program that takes every file whatever share of the players it is rolled out to.
    virtual const char *rollout_number_path() { return nullptr; }
    // Told once per run what stopped it, or what kept the last failed file from going into
    // place; not called when the run did all it had to.
    virtual void report_problem(update_problem) {}
    // The most KiB per second the downloads may take; 0 for no limit.
    virtual int download_limit_kib() { return 0; }

protected:
    ~executable_updater_client() = default;
};

// The selection rule, in the remote manifest's order: an installed file whose size on disk
// differs from its record is always taken; otherwise a file the local manifest does not hold as
// listed is taken only when it is the first ordinary file listed, or (in beta-test mode) the
// first beta file listed (a name holding "beta"). Names of the launcher's own files are skipped.
//
// The manifest's announcements act before the selection: each withdrawn file is removed from
// the destination directory and the local manifest, and never selected; a first file that is
// rolled out to a share of the players and is not on disk is held back (as if it were not
// listed, so the next one listed counts as first) unless the player's rollout number falls in
// the share.
//
// With a trusted_release(), nothing is chosen before the release proves itself: the signature in
// <list_name>.sig must be the trusted key's signature of the SHA-256 of the compressed manifest
// (taken as it streams in), the manifest must name a release serial no lower than the highest
// accepted before (a higher one is stored at once), and each file must match the SHA-256 its
// record lists.
//
// When the manifest announces SHA-256 hashes ("# hash sha256"), every build puts a file in place
// only when the SHA-256 of its bytes is its record's hash; without the line a hash is an opaque
// text, compared as a whole.
//
// Fetches `list_name` from the download folder at each URL of `sites` in turn until one serves a
// whole manifest (and, with a trusted_release(), a release that proves itself); with more than
// one URL, each that fails gets one line in the log. The files then come from that same URL.
// Downloads into `temporary_file`, installs into `destination_dir` and records in
// `manifest_path`. Returns 1 when the run reached the selection (single files may still have
// failed), 0 when it stopped before, with its lines in the log and nothing on disk changed.
int run_executable_updater(executable_updater_client *user, const update_site_list &sites,
                           const char *list_name, const char *manifest_path,
                           const char *destination_dir, const char *temporary_file);
