// Process-wide launcher state: the paths built at start-up and the updater flags.
#pragma once

#include "support/fixed_string.h"

#include <atomic>

struct release_trust;

// Under the configuration directory; written by the GUI thread before the updater thread starts.
extern fixed_string manifest_path;       // <dir>/executables/update_manifest.lst
extern fixed_string executables_dir;     // <dir>/executables
extern fixed_string bootname_path;       // <dir>/bootname.txt
extern fixed_string lock_path;           // <dir>/executables/lock.tmp
extern fixed_string rollout_number_path; // <dir>/rollout_number.txt

// Descriptor of the held updater lock file; -1 until the lock was obtained.
extern int updater_lock;
// 0 until an updater thread has been started.
extern int updater_started;
// Set by the updater thread when it finishes, cleared when a thread is started. Read by the GUI
// thread's timer, hence atomic.
extern std::atomic<int> updater_done;
// 0 until the launcher window's constructor has finished.
extern int window_ready;
// The status the program ends with when the player quits or closes the window: 1 while the
// window says that nothing could be started, else 0. GUI thread only.
extern int launcher_exit_status;
// Usable display area in pixels.
extern int display_width;
extern int display_height;
// The trust in signed releases, set up at start-up for a launcher built with a release key;
// null for one that takes unsigned releases.
extern const release_trust *signed_release_trust;
