// Staged rollouts: the launcher's own random number, drawn once and kept in the configuration
// directory, which decides whether a file rolled out to a share of the players is taken.
#pragma once

// The file in the configuration directory that keeps the number.
constexpr const char *rollout_number_file_name = "rollout_number.txt";
// Numbers are drawn from 0 to rollout_number_range - 1, evenly; a share of p percent takes the
// numbers below p * rollout_number_range / 100, so raising the share only lets players in.
constexpr int rollout_number_range = 10000;

// Where a number came from.
enum class rollout_number_source {
    kept,            // read from the file
    drawn,           // none was kept: drawn and stored
    drawn_damaged,   // the file was damaged: drawn again and stored
    drawn_not_saved, // drawn, but it could not be stored: good for this run only
};

// The number kept at `path` (read with the bounded reader: a regular file holding the number
// and a line feed); when there is none, or it is damaged (anything else, or a number out of
// range), a new one is drawn from the system's random source and stored (through a temporary
// file and a rename). *source says which. 1 with *number set; 0 when no number could be drawn.
[[nodiscard]] int rollout_number_get(const char *path, int *number, rollout_number_source *source);

// Whether the player with `number` is among `percent` (1 to 100) percent of the players.
bool rollout_takes(int number, int percent);
