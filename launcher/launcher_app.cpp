// Start-up and command line, and the body of the updater thread.
#include "launcher/launcher_app.h"

#include "launcher/command_line.h"
#include "launcher/launcher_globals.h"
#include "launcher/launcher_window.h"
#include "launcher/log_file.h"
#include "launcher/player_messages.h"
#include "launcher/system_config.h"
#include "launcher/assets/background_png.h"
#include "net/http_proxy.h"
#include "net/ssl_context.h"
#include "updater/executable_updater.h"
#include "updater/launcher_files.h"
#include "updater/release_trust.h"
#include "updater/update_site.h"
#include "updater/rollout.h"
#include "support/config_directory.h"
#include "support/debug_log.h"
#include "support/files.h"
#include "support/fixed_string.h"
#include "support/paths.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/mstream.h>

wxIMPLEMENT_APP_NO_MAIN(launcher_app);

namespace {

constexpr const char *config_directory_name = "Morvelle";
constexpr const char *log_file_name = "/pelter_launcher_log.txt";
// The download folder's URLs the launcher was built with, separated by spaces.
constexpr const char *built_in_update_urls = MORVELLE_UPDATE_URL;
// The URLs in use: the built-in ones, or those of the environment (update_site_list_load).
update_site_list update_sites;
constexpr int fallback_display_width = 640;
// Set by the program before start-up (set_release_public_key).
const char *release_public_key = "";
constexpr int fallback_display_height = 480;

// The program's name as a terminal user typed it: the last part of argument 0.
const char *short_program_name(const char *program)
{
    const char *slash = strrchr(program, '/');
    return slash && slash[1] ? slash + 1 : program;
}

// The one line an unknown option gets on standard error (the log gets its own line).
void print_usage_line(const char *program, const char *argument)
{
    fprintf(stderr, "%s: unknown option '%s'; usage: %s [-h] [-b] [-u] [-v] [--version]\n",
            short_program_name(program), argument, short_program_name(program));
    fflush(stderr);
}

// What a player who asked for it sees on the terminal; the log gets the lines below as well.
void print_help_to_terminal(const char *program)
{
    printf("Usage: %s [-h] [-b] [-u] [-v] [--version]\n"
           "Checks for a new version of the game, downloads it and starts it.\n"
           "\n"
           "  -h, --help      show this help and exit\n"
           "  -b, --beta      switch to beta-test mode (remembered)\n"
           "  -u, --unbeta    switch out of beta-test mode (remembered)\n"
           "  -v, --verbose   more verbose debug printing\n"
           "      --version   show the launcher's version and exit\n"
           "\n"
           "Keys in the window: Escape shows the options, 'b' switches beta-test mode,\n"
           "Enter starts the installed game at once, 'q' quits.\n"
           "The log is kept in %s.\n",
           short_program_name(program), tavi_client_get_debug_logfile_name());
    fflush(stdout);
}

void print_help(const char *program)
{
    const char *lines[] = {"Syntax:\n",
                           nullptr,
                           "\n",
                           "Options are:\n",
                           "  -h   - this help screen\n",
                           "  -b   - switch to beta test mode\n",
                           "  -u   - switch out of beta test mode\n",
                           "  -v   - more verbose debug printing\n",
                           "\n"};
    for (const char *line : lines) {
        if (line)
            log_at(1, "%s", line);
        else
            log_at(1, "%s [-h] [-b] [-u] [-v]\n", program);
    }
}

// Handles the command line in order; exits after -h or an unknown option.
void read_command_line(int argc, char **argv)
{
    fixed_string program;
    for (int i = 0; i < argc; i++) {
        fixed_string argument;
        command_option option = read_command_line_option(argv[i], argument);
        if (i == 0) {
            program.assign(argument.c_str());
            log_at(1, "Executable name '%s'.\n", argument.c_str());
            continue;
        }
        switch (option) {
        case command_option::help:
            print_help_to_terminal(program.c_str());
            print_help(program.c_str());
            exit(0);
        case command_option::version:
            printf("%s %s\n", short_program_name(program.c_str()), launcher_version_text());
            fflush(stdout);
            log_at(1, "Launcher Version: %s\n", launcher_version_text());
            exit(0);
        case command_option::beta:
            log_at(1, "Forcing beta test mode.\n");
            set_beta_test_enable(1);
            break;
        case command_option::unbeta:
            log_at(1, "Forcing non-beta test mode.\n");
            set_beta_test_enable(0);
            break;
        case command_option::verbose:
            log_at(1, "Setting verbose printing mode.\n");
            verbose_printing = 1;
            break;
        case command_option::unknown:
            log_at(1, "Sorry, unknown command line option '%s'.  Use '-h' for a list.\n",
                   argument.c_str());
            print_usage_line(program.c_str(), argument.c_str());
            exit(1);
        }
    }
}

void build_path(fixed_string &path, const char *directory, const char *tail)
{
    path.assign(directory);
    path.append(tail);
}

// A launcher built with a release key installs only releases signed with it; a key that does
// not decode leaves it trusting nothing rather than everything.
void set_up_release_trust(const char *directory)
{
    if (!*release_public_key)
        return;
    static release_trust trust;
    if (!release_trust_set_up(&trust, release_public_key, directory))
        log_at(1, "Error in OnInit(), the release key '%s' is damaged: no update can be trusted.\n",
               release_public_key);
    signed_release_trust = &trust;
}

void decode_background_image()
{
    wxMemoryInputStream stream(background_png, background_png_size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    if (!image.IsOk()) {
        log_at(1, "Error in OnInit(), unable to decode the background picture.\n");
        background_image = new tavi_bitmap(launcher_frame::width, launcher_frame::height);
        background_image->Clear(bitmap_rgb{0, 0, 0});
        return;
    }
    background_image = new tavi_bitmap(image);
}

} // namespace

namespace {

int command_line_count = 0;
char **command_line = nullptr;

// Toolkit messages go to the launcher's log, never to a dialog (standard error before the log
// is open, since a message then would open the log on standard output for good).
void log_toolkit_text(const char *text)
{
    if (!tavi_client_debug_logfile_is_open())
        fputs(text, stderr);
    else
        log_at(1, "%s", text);
}

class toolkit_log : public wxLog {
protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString &message) override
    {
        wxString line =
            wxString::From8BitData("Toolkit message: ") + message + wxString::From8BitData("\n");
        log_toolkit_text(line.To8BitData().data());
    }
};

} // namespace

void set_command_line(int argc, char **argv)
{
    command_line_count = argc;
    command_line = argv;
}

void set_release_public_key(const char *text) { release_public_key = text ? text : ""; }

wxLog *new_toolkit_log() { return new toolkit_log; }

void log_toolkit_assert(const wxString &file, int line, const wxString &function,
                        const wxString &condition, const wxString &message)
{
    // Before start-up has named the log, a message would open the log on standard output for
    // good: use standard error instead.
    char text[2048];
    snprintf(text, sizeof text, "Toolkit assertion '%s' failed in %s() at %s:%d: %s\n",
             condition.To8BitData().data(), function.To8BitData().data(), file.To8BitData().data(),
             line, message.To8BitData().data());
    log_toolkit_text(text);
}

void launcher_start_up()
{
    // Messages and status texts are formatted byte for byte, whatever the player's locale.
    setlocale(LC_NUMERIC, "C");

    if (!tavi_client_set_up_config_directory(config_directory_name)) {
        printf("Boot failed, unable to get at system config directory.\n");
        fflush(stdout);
        exit(1);
    }
    verbose_printing = 1;
    log_level = 3;
    const char *directory = tavi_client_get_config_directory();

    fixed_string log_name, old_log_name;
    build_path(log_name, directory, log_file_name);
    build_path(old_log_name, directory, old_log_file_name);
    // Each run appends: keep the log bounded by starting afresh once it has grown large.
    int64_t moved =
        move_large_log_aside(log_name.c_str(), old_log_name.c_str(), log_file_size_limit);
    int move_error = errno;
    tavi_client_set_debug_logfile_name(log_name.c_str());
    log_at(3, "--------------------------- LAUNCHER START --------------------------\n");
    if (moved > 0)
        log_at(2, "The earlier log (%lld bytes) was moved to '%s'.\n", (long long)moved,
               old_log_name.c_str());
    else if (moved < 0)
        log_at(1, "Unable to move the large log aside to '%s': %s.\n", old_log_name.c_str(),
               strerror(move_error));

    ssl_startup_check();
    load_system_config_file();

    executables_dir.append(directory);
    executables_dir.append("/");
    executables_dir.append(executables_folder_name);
    build_path(manifest_path, executables_dir.c_str(), "/");
    manifest_path.append(local_manifest_name);
    bootname_path.append(directory);
    bootname_path.append("/bootname.txt");
    rollout_number_path.append(directory);
    path_append(&rollout_number_path, rollout_number_file_name);
    set_up_release_trust(directory);
    (void)update_site_list_load(built_in_update_urls, &update_sites);
    proxy_settings_load();

    // The bytes as the system gave them: the toolkit's own copy went through a conversion that
    // loses whatever is not valid in the locale's encoding.
    read_command_line(command_line_count, command_line);
}

bool launcher_app::OnInit()
{
    wxImage::AddHandler(new wxPNGHandler);
    decode_background_image();

    launcher_frame *frame =
        new launcher_frame(wxString::From8BitData("Morvelle Launcher"), wxDefaultPosition);

    int display_index = wxDisplay::GetFromWindow(frame);
    wxDisplay display(display_index == wxNOT_FOUND ? 0u : unsigned(display_index));
    wxRect area = display.GetClientArea();
    display_width = area.GetWidth();
    display_height = area.GetHeight();
    if (display_width < 1) {
        log_at(1, "Error in OnInit(), got bogus screen/display xsize of %d.  Setting to 640.\n",
               display_width);
        display_width = fallback_display_width;
    }
    if (display_height < 1) {
        log_at(1, "Error in OnInit(), got bogus screen/display ysize of %d.  Setting to 480.\n",
               display_height);
        display_height = fallback_display_height;
    }
    log_at(2, "OnInit(), got screen/display size of %d, %d.\n", display_width, display_height);

    frame->Move((display_width - launcher_frame::width) / 2,
                (display_height - launcher_frame::height) / 2);
    frame->Show(true);
    SetTopWindow(frame);

    build_path(lock_path, executables_dir.c_str(), "/");
    lock_path.append(updater_lock_name);
    // Makes the executables directory; when that fails, so does the lock below, and the window
    // retries it.
    (void)tavi_recursive_mkdir(lock_path.c_str(), 0700, nullptr);

    int held_elsewhere = 0;
    updater_lock = tavi_try_lock_file(lock_path.c_str(), &held_elsewhere);
    if (updater_lock >= 0) {
        frame->main_window()->start_updater_thread();
    } else if (held_elsewhere) {
        log_at(2, "OnInit(), unable to get updater file lock.\n");
        frame->main_window()->update_status_texts();
    } else {
        frame->main_window()->skip_update(errno);
    }
    return true;
}

int launcher_app::OnRun()
{
    int status = wxApp::OnRun();
    // Closing the window while it says that nothing could be started is no success either.
    return status != 0 ? status : launcher_exit_status;
}

int launcher_app::OnExit()
{
    log_at(3, "--------------------------- LAUNCHER EXIT --------------------------\n");
    return 0;
}

int ssl_startup_check()
{
    signal(SIGPIPE, SIG_IGN);
    if (init_ssl())
        return 1;
    log_at(1, "Boot failed, SSL startup is broken.\n");
    return 0;
}

long updater_thread_main(void *window)
{
    // The lock this run holds. The GUI thread may take the lock again (and store a new
    // descriptor in updater_lock) as soon as it sees updater_done, so read it only here.
    int held_lock = updater_lock;
    fixed_string download_path;
    build_path(download_path, executables_dir.c_str(), "/");
    download_path.append(download_file_name);
    (void)run_executable_updater(static_cast<launcher_mw *>(window), update_sites,
                                 update_site_manifest_name, manifest_path.c_str(),
                                 executables_dir.c_str(), download_path.c_str());
    // Release before announcing the end: record locks belong to the process, so a new run's
    // lock taken on seeing updater_done would be dropped by closing this descriptor afterwards.
    tavi_unlock_file(held_lock);
    updater_done = 1;
    return 0;
}
