// The window's texts for failures, one table row per cause.
#include "launcher/player_messages.h"

#include "support/fixed_string.h"

#include <cerrno>
#include <cstring>

namespace {

// X(problem, text)
#define UPDATE_PROBLEM_TEXTS(X)                                         \
    X(none, "No game is installed yet.")                                \
    X(server_unreachable, "Cannot reach the update server.")            \
    X(server_failed, "The update server did not send a usable update.") \
    X(disk_full, "Not enough disk space to update the game.")           \
    X(folder_not_writable, "The game's folder cannot be written to.")   \
    X(not_trusted, "The update could not be verified, so it was not installed.")

struct problem_text {
    update_problem problem;
    const char *text;
};
#define PROBLEM_ROW(problem, text) {update_problem::problem, text},
constexpr problem_text problem_texts[] = {UPDATE_PROBLEM_TEXTS(PROBLEM_ROW)};
#undef PROBLEM_ROW

// What an exec's errno means to a player: "<name> <what>."
struct start_failure_text {
    int error;
    const char *what;
};
constexpr start_failure_text start_failure_texts[] = {
    {ENOEXEC, "is not a program"},
    {EACCES, "is not allowed to run"},
    {EPERM, "is not allowed to run"},
    {ENOENT, "needs a program that is not installed"},
    {ETXTBSY, "is being written by another program"},
    {ENOMEM, "needs more memory than is free"},
    {E2BIG, "needs more memory than is free"},
    {ELIBBAD, "is damaged"},
    {EISDIR, "is a folder, not a program"},
    {start_refused_outside_folder, "lies outside the game's folder"},
};

} // namespace

const char *update_problem_text(update_problem problem)
{
    for (const problem_text &row : problem_texts)
        if (row.problem == problem)
            return row.text;
    return problem_texts[0].text;
}

void describe_start_failure(const char *name, int error, fixed_string &text)
{
    text.assign("The game could not be started: ");
    text.append(name);
    for (const start_failure_text &row : start_failure_texts)
        if (row.error == error) {
            text.append(' ');
            text.append(row.what);
            text.append('.');
            return;
        }
    text.append(" could not be run (");
    text.append(strerror(error));
    text.append(").");
}
