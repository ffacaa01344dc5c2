// The launcher's window: picture, three status lines and the progress bar, driven by a 20 ms timer.
#pragma once

#include "launcher/embedded_window.h"
#include "launcher/frame.h"
#include "support/fixed_string.h"
#include "updater/executable_updater.h"

#include <atomic>
#include <wx/stattext.h>
#include <wx/timer.h>

class progress_bar;

// Closes the launcher's top-level window; the program ends once the toolkit has processed it.
void close_launcher_window();

// The decoded background picture, drawn at the window's top-left corner.
extern tavi_bitmap *background_image;

class launcher_mw : public tavi_embedded_window, public executable_updater_client {
public:
    static constexpr int tick_ms = 20;
    static constexpr int lock_give_up_ms = 3000; // another launcher holds the lock this long
    static constexpr int boot_after_ms = 1000;   // the window lives this long before a boot
    // The status lines: 460 wide from x = 10, stacked upwards from just above the bar, each as
    // tall as its text needs but at least 15 (so that lines of the usual size sit at 230, 245
    // and 260). A line wider than the window wraps at its blanks.
    static constexpr int status_left = 10;
    static constexpr int status_width = 460;
    static constexpr int status_bottom = 275;
    static constexpr int status_min_height = 15;

    launcher_mw(wxWindow *parent, wxWindowID id, const wxString &name, const wxPoint &position,
                const wxSize &size, long style);
    ~launcher_mw() override;

    void draw(tavi_bitmap &bitmap) override;
    void redraw(bool resized) override;

    // Clears updater_done and starts the updater thread; exits with status 1 when it can't.
    void start_updater_thread();
    // Sets the three lines for the state the launcher is in (see player_messages.h for the
    // failure texts) and lays them out.
    void update_status_texts();
    // The updater lock file cannot be made (`error` says why): the update is skipped, said so in
    // the log and the window, and the installed game is started as after an update.
    void skip_update(int error);
    // Flips and saves beta-test mode; after a finished update run, starts another one.
    void toggle_beta_mode();
    // Called on the updater thread: stores the percentage and queues a redraw on the GUI thread.
    void set_download_progress(double percent) override;
    // Called on the updater thread: the beta-test flag as it is now.
    int beta_test_enabled() override;
    int download_limit_kib() override;
    // The trust in signed releases set up at start-up, or null.
    const release_trust *trusted_release() override;
    // Where the rollout number is kept, in the configuration directory.
    const char *rollout_number_path() override;
    // Called on the updater thread: what stopped the run, for the window to tell if nothing can
    // be started.
    void report_problem(update_problem problem) override;

private:
    // At a content scale of 2 or more the picture is painted from its 2x drawing.
    void on_paint(wxPaintEvent &event);
    // The 2x picture on black at scale factor 2, decoded on first use; null when it does not
    // decode.
    const wxBitmap *sharp_picture();
    void OnTimer(wxTimerEvent &event);
    void on_progress(wxTimerEvent &event);
    void on_key_down(wxKeyEvent &event);
    // Tries the updater lock; when it is obtained, starts the updater thread and returns 1. A
    // lock file that cannot be made skips the update (skip_update).
    int try_late_start();
    // Runs the boot sequence; when it returns, nothing was started: the window says why.
    void boot_now();
    void lay_out_status_lines();

    wxTimer timer_;
    wxTimer progress_event_source_; // never started: only names the events the updater posts
    wxStaticText *status_line_[3];
    progress_bar *progress_ = nullptr;
    int options_shown_ = 0;
    int elapsed_ = 0;
    int gave_up_ = 0;
    int booted_this_run_ = 0;
    wxBitmap sharp_picture_;
    int sharp_picture_tried_ = 0;
    int update_skipped_ = 0; // the lock file could not be made: no update this time
    int installed_game_ = 0; // an installed game is listed: Enter starts it
    // Non-zero once a boot found nothing to start: the reason and what the player can do.
    int failed_ = 0;
    fixed_string failure_reason_;
    const char *failure_hint_ = "";
    fixed_string shown_[3]; // the lines' texts as last set
    std::atomic<int> problem_{int(update_problem::none)};

    wxDECLARE_EVENT_TABLE();
};

class launcher_frame : public tavi_frame {
public:
    static constexpr int width = 480;
    static constexpr int height = 300;

    launcher_frame(const wxString &title, const wxPoint &position);
    launcher_mw *main_window() { return main_window_; }

private:
    launcher_mw *main_window_; // a child: destroyed with the frame
};
