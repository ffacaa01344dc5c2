// The window's failure texts: every problem and every known exec error in the player's words.
#include "launcher/player_messages.h"

#include "support/fixed_string.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

TEST(PlayerMessages, UpdateProblems)
{
    struct {
        update_problem problem;
        const char *text;
    } cases[] = {
        {update_problem::none, "No game is installed yet."},
        {update_problem::server_unreachable, "Cannot reach the update server."},
        {update_problem::server_failed, "The update server did not send a usable update."},
        {update_problem::disk_full, "Not enough disk space to update the game."},
        {update_problem::folder_not_writable, "The game's folder cannot be written to."},
        {update_problem::not_trusted, "The update could not be verified, so it was not installed."},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(update_problem_text(c.problem), c.text);
}

TEST(PlayerMessages, StartFailuresNameTheFileAndTheReason)
{
    struct {
        int error;
        std::string text;
    } cases[] = {
        {ENOEXEC, "The game could not be started: pelter_0.9.2 is not a program."},
        {EACCES, "The game could not be started: pelter_0.9.2 is not allowed to run."},
        {EPERM, "The game could not be started: pelter_0.9.2 is not allowed to run."},
        {ENOENT,
         "The game could not be started: pelter_0.9.2 needs a program that is not installed."},
        {ETXTBSY,
         "The game could not be started: pelter_0.9.2 is being written by another program."},
        {start_refused_outside_folder,
         "The game could not be started: pelter_0.9.2 lies outside the game's folder."},
        // Not in the table: the system's own words.
        {EIO, std::string("The game could not be started: pelter_0.9.2 could not be run (") +
                  strerror(EIO) + ")."},
    };
    for (const auto &c : cases) {
        fixed_string text("left from before");
        describe_start_failure("pelter_0.9.2", c.error, text);
        EXPECT_EQ(std::string(text.c_str()), c.text) << c.error;
    }
}
