// Publishing a release: from a release folder to the folder an update server serves.
//
// RELEASE_DIR's regular files (subfolders kept) go to SITE_DIR/downloads/pelter_v3/ with the
// compressed manifest beside them, its records ordered by name, greatest first: the launcher
// downloads the first ordinary file listed and boots the greatest name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class release_signer;

// A signed release: the manifest names `serial` in its release-serial line, and the signature
// of its compressed bytes by `signer` goes beside it (the manifest's name + ".sig"), put in place
// just before the manifest.
// Unless `force_serial`, a serial not above the one the site's manifest already names is refused:
// launchers that accepted that one would refuse this release.
struct publish_signing {
    const release_signer *signer = nullptr;
    int64_t serial = 0;
    bool force_serial = false;
};

// Receives each message as a complete line without line feed.
typedef void (*publish_message_callback)(void *user, const char *text);

struct publish_result {
    int files = 0;              // records in the manifest
    int linked = 0;             // files hard-linked into the site
    int copied = 0;             // files copied into the site
    int unchanged = 0;          // files that already were the release's own (linked before)
    int64_t bytes = 0;          // sum of the files' sizes
    std::string folder;         // the download folder written (resolved)
    std::string first_ordinary; // the first record whose name holds no "beta", or empty
    std::string first_beta;     // the first record whose name holds "beta", or empty
    // Files that no launcher downloads: neither listed first nor a program, greatest first.
    std::vector<std::string> never_downloaded;
    // The first files announced as rolled out to a share of the players.
    std::vector<std::string> rolled_out;
};

// Publishes `release_dir` into `site_dir` (made when missing). Every refusal (a name or size
// the launcher cannot take, a symlink that leaves the release, an empty release, an unreadable
// file, a first-listed file that is no program, a site that overlaps the release or has
// something in the way, a release serial not above the site's) is sent as one message
// naming the file; then 0 is returned with nothing written. A failure while writing returns -1
// after its message: the site's manifest is then unchanged, files placed before stay; so does
// a run that finds another one writing the same download folder (an flock on the folder). 1
// when the new manifest is in place, with *result filled. With `signing`, the release is signed
// (see publish_signing); a signature that cannot be made fails before anything is written.
// Files that launchers never download are listed in result->never_downloaded.
//
// The withdrawals the site's manifest announces are announced again; a release file of a
// withdrawn name is refused. With `rollout_percent` below 100, the first ordinary and the first
// beta file are announced as rolled out to that share of the players when they are new (the
// site's release does not list them as they are, or lists them under a rollout still).
[[nodiscard]] int publish_release(const char *release_dir, const char *site_dir,
                                  publish_result *result, publish_message_callback message,
                                  void *user, const publish_signing *signing = nullptr,
                                  int rollout_percent = 100);

// Withdraws the file `name` from the release `site_dir` carries: the manifest is written again
// without its record and with a withdrawal line for it (launchers then remove it), keeping the
// other announcements; then the served file is removed from the site (a link there is removed
// itself; a folder stays). Refused, one message each and nothing written (0): a site without a
// readable manifest, a name it does not list, a signed site without `signing`, a serial not
// above the site's. -1 after the messages when writing fails (the manifest then as it was). 1
// with *result: the records left, their bytes, the first files now.
[[nodiscard]] int withdraw_from_site(const char *name, const char *site_dir, publish_result *result,
                                     publish_message_callback message, void *user,
                                     const publish_signing *signing = nullptr);

// `path` made absolute against the working directory and resolved: symlinks, "." and ".." of
// the part that exists by realpath, those of the part that does not exist yet by their text.
// Empty when the working directory cannot be had.
std::string absolute_path(const char *path);
