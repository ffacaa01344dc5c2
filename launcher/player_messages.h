// What the window tells the player, in the player's words: why nothing could be started, why
// the update did not happen, and what the keys do while the launcher waits.
#pragma once

#include "updater/executable_updater.h"

class fixed_string;

// Shown under the reason when no game could be started at all, and under a failed start.
constexpr const char *nothing_started_text = "The game cannot be started. Press 'q' to quit.";
constexpr const char *quit_key_text = "Press 'q' to quit.";
// While another launcher holds the updater lock.
constexpr const char *other_launcher_text = "Another launcher is updating the game right now.";
// When the lock file cannot be made: the update is skipped and the installed game started.
constexpr const char *no_update_text = "Cannot update: the game's folder cannot be written to.";
// After the status while an update is checked or downloaded and an installed game can be played.
constexpr const char *play_now_hint = " (press Enter to play now)";

// The error of a start that was refused before any exec: the image is a link leading out of
// the executables folder.
constexpr int start_refused_outside_folder = -1;

// The player's words for `problem`; for update_problem::none, that no game is installed yet.
const char *update_problem_text(update_problem problem);

// "The game could not be started: <name> is not a program." and the like: why starting the
// image `name` failed with `error` (an errno of the exec, or start_refused_outside_folder). An
// errno the table does not know is given with its system text. `text` is replaced.
void describe_start_failure(const char *name, int error, fixed_string &text);
