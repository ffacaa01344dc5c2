// Starting the client: the list of installed executables and the exec with crash detection.
//
// Before each exec the image's bare name and a line feed are written to the marker file
// (bootname_path). A marker naming an image on the next start means that image failed: it is
// skipped while another image exists, and retried when it is the only one.
#pragma once

#include "support/fixed_string.h"
#include "support/pointer_array.h"
#include "updater/file_manifest.h"

// Name of the marker file in the configuration directory.
constexpr const char *boot_marker_file_name = "bootname.txt";
// The marker is read as its first line with a buffer of this size (at most 1023 characters).
constexpr int boot_marker_buffer_size = 1024;
// A larger marker is not read: it holds one name.
constexpr long boot_marker_max_file_size = 4096;
// The environment variable through which a started image learns the marker's full path: an
// image that removes the marker after a good start is tried first again next time.
constexpr const char *boot_marker_environment_name = "MORVELLE_BOOT_MARKER";
// Images whose names contain this text are started only in beta-test mode.
constexpr const char *boot_beta_name_text = "beta";

// The local manifest (manifest_path) as last loaded by build_executable_list().
extern fenu_file_manifest current_manifest;
// The names of the images to try, greatest by strcmp first. The strings belong to
// current_manifest; the list is refilled by each build_executable_list().
extern pointer_array executable_list;

// Why the first image tried could not be started: its name as listed and the errno of its
// exec (or start_refused_outside_folder of player_messages.h). Empty name: none was tried.
struct boot_failure {
    fixed_string name;
    int error = 0;
};

// ---- change ------------------------------------------------------------------------------

// Reloads current_manifest from manifest_path, drops records whose files are not regular files
// in executables_dir, and fills executable_list with the remaining names in descending strcmp
// order, each name once, leaving out names containing "beta" unless beta-test mode is on. A
// manifest that is missing, unreadable, faulty or empty, or an empty executables_dir, leaves the
// list empty.
void build_executable_list();

// Replaces the marker file with one holding `name` and a line feed (through tavi_safe_replace:
// a link or anything else standing there is replaced itself, never written through). 1 on
// success; 0 when it cannot be created (logged at level 1) or written.
int write_crash_detect_file(const char *name);

// Builds the list and execs the images in order (executables_dir + "/" + name, arguments name,
// "-l" and the launcher version), skipping the one named by the marker unless it is the only
// one, writing the marker before each attempt and going on to the next image when an exec
// fails. Each image gets the marker's full path in boot_marker_environment_name (the rest of
// the environment and the arguments as they are). An image that is a link leading outside
// executables_dir is refused (logged at level 1)
// before the marker is written, and the next one tried. A marker that is not a regular file or
// is larger than boot_marker_max_file_size is logged and counts as none. Returns only when no
// image was started: 0 when none was listed, else the number of images listed, all of which
// failed or were refused; `first_failure`, when given, then names the first image tried and why
// it failed (left with an empty name when none was tried). Every step is logged; telling the
// player is the window's part.
int boot_sequence(boot_failure *first_failure = nullptr);
