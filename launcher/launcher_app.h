// The launcher application: start-up, the command line, and the updater thread's body.
#pragma once

#include <wx/app.h>
#include <wx/log.h>

class launcher_app : public wxApp {
public:
    // The start-up after launcher_start_up(): the picture, the window, the updater lock and the
    // updater thread. True when the window is up.
    bool OnInit() override;
    // Runs the event loop; the program's exit status: launcher_exit_status unless the loop
    // itself failed.
    int OnRun() override;
    // Logs the exit banner; returns 0.
    int OnExit() override;
};

wxDECLARE_APP(launcher_app);

// Keeps the command line as the system passed it; launcher_start_up() reads it from here.
void set_command_line(int argc, char **argv);

// The start-up that needs no display, run before the toolkit starts: the configuration directory,
// the log (moved aside first when it has grown past log_file_size_limit), SSL, launcher.cfg,
// the paths, the trust in signed releases and the command line. Exits the process after --help
// or --version (status 0, the text on standard output), and after an unknown option (status 1,
// one usage line on standard error) or without a configuration directory (status 1).
void launcher_start_up();

// The text of the studio's Ed25519 release key this program was built with (base64 of its 32
// bytes), or "" to take unsigned releases. OnInit sets up the trust in signed releases from it.
void set_release_public_key(const char *text);

// A log target for the toolkit's own messages: into the launcher's log, never a dialog.
wxLog *new_toolkit_log();

// Writes a failed toolkit assertion to the log (to standard error before the log is open)
// instead of opening a dialog that would hang a launcher nobody watches.
void log_toolkit_assert(const wxString &file, int line, const wxString &function,
                        const wxString &condition, const wxString &message);

// Ignores SIGPIPE and starts SSL; 1 when SSL is ready, 0 (logged) otherwise.
int ssl_startup_check();

// The updater thread's body; `window` is the launcher_mw that started it. Runs one update, then
// releases the updater lock it was started with and sets updater_done. Returns 0.
long updater_thread_main(void *window);
