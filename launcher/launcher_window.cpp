// The launcher's window: timer, keys, status lines and progress.
#include "launcher/launcher_window.h"

#include "launcher/assets/background_png.h"
#include "launcher/boot_sequence.h"
#include "launcher/embedded_png.h"
#include "launcher/launcher_app.h"
#include "launcher/launcher_globals.h"
#include "launcher/player_messages.h"
#include "launcher/progress_bar.h"
#include "launcher/system_config.h"
#include "launcher/taskbar_entry.h"
#include "support/config_directory.h"
#include "support/debug_log.h"
#include "support/files.h"
#include "support/fixed_string.h"
#include "support/threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/image.h>

tavi_bitmap *background_image = nullptr;

namespace {

constexpr int timer_id = 1;
constexpr int progress_event_id = 2;

enum key_code { key_enter = WXK_RETURN, key_escape = 27, key_b = 66, key_q = 81 };

// Text for a label: UTF-8 as written (a configuration path such as "Zoë Ørsted"), and any
// other bytes one character each, so that nothing ever turns into an empty label.
wxString to_toolkit(const char *text)
{
    if (!text)
        text = "(null)";
    wxString utf8 = wxString::FromUTF8(text);
    return utf8.empty() && *text ? wxString::From8BitData(text) : utf8;
}

// How far below a line's top its ink reaches at most, in the font of `line`: a line of that
// height shows every glyph whole, though the font's line spacing may ask for more. Measured
// once by drawing letters that reach the top and the bottom of the font.
int ink_bottom_of(wxStaticText *line)
{
    // A pixel at least half covered: the faint edge that anti-aliasing adds below a descender
    // may be cut without changing what the player reads.
    constexpr int ink_threshold = 128;
    static int measured = 0;
    if (measured > 0)
        return measured;
    const wxString sample = wxString::FromUTF8("\xc3\x85\xc3\x89"
                                               "Agjpqy");
    wxSize extent = line->GetTextExtent(sample);
    if (extent.x <= 0 || extent.y <= 0)
        return extent.y;
    wxBitmap bitmap(extent.x + 8, extent.y * 2, 24);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
        dc.SetFont(line->GetFont());
        dc.SetTextForeground(*wxWHITE);
        dc.DrawText(sample, 4, 0);
    }
    wxImage image = bitmap.ConvertToImage();
    int bottom = 0;
    for (int y = 0; y < image.GetHeight(); y++)
        for (int x = 0; x < image.GetWidth(); x++)
            if (image.GetGreen(x, y) >= ink_threshold) {
                bottom = y + 1;
                break;
            }
    measured = bottom > 0 ? bottom : extent.y;
    return measured;
}

} // namespace

void close_launcher_window()
{
    if (wxTheApp && wxTheApp->GetTopWindow())
        wxTheApp->GetTopWindow()->Close(true);
}

wxBEGIN_EVENT_TABLE(launcher_mw, tavi_embedded_window)
    EVT_TIMER(timer_id, launcher_mw::OnTimer)
    EVT_TIMER(progress_event_id, launcher_mw::on_progress)
    EVT_KEY_DOWN(launcher_mw::on_key_down)
    EVT_PAINT(launcher_mw::on_paint)
wxEND_EVENT_TABLE()

launcher_mw::launcher_mw(wxWindow *parent, wxWindowID id, const wxString &name,
                         const wxPoint &position, const wxSize &size, long style)
    : tavi_embedded_window(parent, id, position, size, style, name), timer_(this, timer_id),
      progress_event_source_(this, progress_event_id)
{
    // Empty until there is something to say: a placeholder would show as the player's status.
    (void)name;
    for (auto &line : status_line_)
        line = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                wxST_NO_AUTORESIZE);
    SetBackgroundColour(*wxBLACK);

    progress_ = new progress_bar(this, wxID_ANY, to_toolkit("Downloader progress bar"));
    progress_->set_remaining_colour(32, 32, 32);
    progress_->set_done_colour(128, 128, 128);
    progress_->set_geometry(10, 280, 460, 10);
    progress_->Show();

    // On black: a line that large text moves up over the picture stays readable.
    for (auto &line : status_line_) {
        line->SetForegroundColour(*wxWHITE);
        line->SetBackgroundColour(*wxBLACK);
    }
    lay_out_status_lines();

    options_shown_ = 0;
    elapsed_ = 0;
    window_ready = 1;
    timer_.Start(tick_ms, wxTIMER_CONTINUOUS);
    SetFocus();
}

launcher_mw::~launcher_mw() { timer_.Stop(); }

void launcher_mw::draw(tavi_bitmap &bitmap)
{
    if (background_image)
        bitmap.DrawBitmapUseAlpha(*background_image, 0, 0);
}

void launcher_mw::redraw(bool) { Refresh(false); }

void launcher_mw::on_paint(wxPaintEvent &event)
{
    const wxBitmap *sharp = GetContentScaleFactor() >= 2 ? sharp_picture() : nullptr;
    if (!sharp) {
        tavi_embedded_window::on_paint(event);
        return;
    }
    wxPaintDC dc(this);
    if (IsShown())
        dc.DrawBitmap(*sharp, 0, 0, false);
}

const wxBitmap *launcher_mw::sharp_picture()
{
    if (!sharp_picture_tried_) {
        sharp_picture_tried_ = 1;
        wxImage image;
        if (decode_embedded_png({background_2x_png, background_2x_png_size}, &image)) {
            // As draw() shows the picture: its colours weighted by its alpha, onto black.
            tavi_bitmap picture(image);
            tavi_bitmap on_black(picture.GetWidth(), picture.GetHeight());
            on_black.DrawBitmapUseAlpha(picture, 0, 0);
            on_black.SetScaleFactor(2);
            sharp_picture_ = on_black;
        } else {
            log_at(1, "Error in launcher_mw::sharp_picture(), unable to decode the 2x picture.\n");
        }
    }
    return sharp_picture_.IsOk() ? &sharp_picture_ : nullptr;
}

void launcher_mw::OnTimer(wxTimerEvent &)
{
    if (!window_ready) {
        log_at(1, "launcher_mw::OnTimer() - constructor not finished?\n");
        return;
    }
    elapsed_ += tick_ms;
    animate_all(tick_ms);

    if (updater_lock < 0 && !update_skipped_) {
        if (gave_up_)
            return;
        if (try_late_start() || update_skipped_)
            return;
        if (elapsed_ <= lock_give_up_ms)
            return;
        gave_up_ = 1;
        log_at(1, "\n");
        log_at(1, "Sorry, it looks like there's another version of the launcher downloading\n");
        log_at(1, "updates right now.  Please try again when it's finished.\n");
        log_at(1, "\n");
        timer_.Stop();
        close_launcher_window();
        return;
    }

    if (elapsed_ <= boot_after_ms || !updater_done.load() || options_shown_ || booted_this_run_)
        return;
    booted_this_run_ = 1;
    boot_now();
}

void launcher_mw::boot_now()
{
    boot_failure failure;
    int listed = boot_sequence(&failure);
    // Still here: nothing was started. Say why, and wait for the player.
    if (listed == 0 || failure.name.empty()) {
        update_problem problem = update_problem(problem_.load());
        failure_reason_.assign(update_problem_text(problem));
        failure_hint_ = nothing_started_text;
    } else {
        describe_start_failure(failure.name.c_str(), failure.error, failure_reason_);
        failure_hint_ = quit_key_text;
    }
    log_at(1, "%s\n%s\n", failure_reason_.c_str(), failure_hint_);
    failed_ = 1;
    launcher_exit_status = 1;
    update_status_texts();
}

void launcher_mw::on_progress(wxTimerEvent &)
{
    progress_->refresh_if_changed();
    update_status_texts();
}

void launcher_mw::on_key_down(wxKeyEvent &event)
{
    switch (event.GetKeyCode()) {
    case key_escape:
        options_shown_ = !options_shown_;
        update_status_texts();
        break;
    case key_b:
        toggle_beta_mode();
        break;
    case key_enter:
    case WXK_NUMPAD_ENTER:
        // Play now: the installed game, without waiting for the update. A file being downloaded
        // stays as far as it came (the game replaces this process and the updater with it).
        if (updater_started && !updater_done.load() && installed_game_ && !failed_) {
            // On a line of its own: the updater may be half way through a line of dots.
            log_at(1, "\nEnter pressed: starting the installed game without waiting for the "
                      "update.\n");
            boot_now();
        }
        break;
    case key_q:
        // At once, without waiting for the updater thread: skip the static destructors it may
        // still be using. The log is written unbuffered; flush stdio for anything else.
        fflush(nullptr);
        _exit(launcher_exit_status);
    default:
        break;
    }
    event.Skip();
}

void launcher_mw::toggle_beta_mode()
{
    set_beta_test_enable(!get_beta_test_enable());
    update_status_texts();
    if (updater_done.load() == 1)
        try_late_start();
}

int launcher_mw::try_late_start()
{
    int held_elsewhere = 0;
    updater_lock = tavi_try_lock_file(lock_path.c_str(), &held_elsewhere);
    if (updater_lock < 0) {
        if (!held_elsewhere)
            skip_update(errno);
        return 0;
    }
    log_at(2, "OnTimer(), late start of updater thread.\n");
    start_updater_thread();
    return 1;
}

void launcher_mw::skip_update(int error)
{
    log_at(1, "Unable to make the updater lock file '%s': %s.  Skipping the update.\n",
           lock_path.c_str(), strerror(error));
    log_at(1, "%s\n", no_update_text);
    update_skipped_ = 1;
    problem_ = int(error == ENOSPC || error == EDQUOT ? update_problem::disk_full
                                                      : update_problem::folder_not_writable);
    updater_done = 1;
    booted_this_run_ = 0;
    update_status_texts();
}

void launcher_mw::start_updater_thread()
{
    updater_done = 0;
    booted_this_run_ = 0;
    update_skipped_ = 0;
    failed_ = 0;
    launcher_exit_status = 0;
    problem_ = int(update_problem::none);
    // Whether Enter has a game to start while the update runs.
    build_executable_list();
    installed_game_ = executable_list.count > 0;
    if (!tavi_thread_create("executable updater", updater_thread_main, this)) {
        log_at(1, "Launcher failed to spawn download thread, aborting.\n");
        exit(1);
    }
    updater_started = 1;
    update_status_texts();
}

void launcher_mw::update_status_texts()
{
    int beta = get_beta_test_enable() != 0;
    fixed_string line1, line2, line3;
    if (beta) {
        line1.assign("Config Dir: ");
        line1.append(tavi_client_get_config_directory());
    }
    if (!options_shown_ && failed_) {
        line2.assign(failure_reason_.c_str());
        line3.assign(failure_hint_);
    } else if (!options_shown_) {
        line2.assign(beta ? "(beta test mode - press 'escape' for options)"
                          : "(press 'escape' for options)");
        double percent = progress_->value();
        bool updating = updater_started && !updater_done.load();
        if (update_skipped_) {
            line3.assign(no_update_text);
        } else if (updater_lock < 0 && !updater_started) {
            line3.assign(other_launcher_text);
        } else if (percent > 0) {
            char text[256];
            snprintf(text, sizeof text, "Downloading - %.1f%%", percent);
            line3.assign(text);
        } else if (updater_started) {
            line3.assign("Checking for updates...");
        }
        if (updating && installed_game_ && !update_skipped_)
            line3.append(play_now_hint);
    } else {
        line2.assign("Launcher Version: ");
        line2.append(launcher_version_text());
        if (beta)
            line2.append(" - beta test mode enabled");
        line3.assign(beta ? "Press 'escape' to continue, 'b' to leave BETA TEST mode."
                          : "Press 'escape' to continue, 'b' to enter BETA TEST mode.");
    }
    const fixed_string *texts[3] = {&line1, &line2, &line3};
    bool changed = false;
    for (int i = 0; i < 3; i++) {
        if (strcmp(shown_[i].c_str(), texts[i]->c_str()) == 0)
            continue;
        shown_[i].assign(texts[i]->c_str());
        status_line_[i]->SetForegroundColour(*wxWHITE);
        status_line_[i]->SetLabelText(to_toolkit(texts[i]->c_str()));
        status_line_[i]->Wrap(status_width);
        changed = true;
    }
    if (changed)
        lay_out_status_lines();
}

void launcher_mw::lay_out_status_lines()
{
    // Each line as tall as its rows need to show their ink whole (a label shorter than its
    // text's line spacing shows the text from its top); at least status_min_height, and never
    // laid over another. The last row needs its ink, not the spacing below it.
    int bottom = status_bottom;
    for (int i = 2; i >= 0; i--) {
        wxStaticText *line = status_line_[i];
        // A label made not to resize itself keeps its old best size until told.
        line->InvalidateBestSize();
        int spacing_below = std::max(0, line->GetCharHeight() - ink_bottom_of(line));
        int height = std::max(status_min_height, line->GetBestSize().GetHeight() - spacing_below);
        bottom -= height;
        line->SetSize(status_left, bottom, status_width, height);
    }
}

void launcher_mw::report_problem(update_problem problem) { problem_ = int(problem); }

void launcher_mw::set_download_progress(double percent)
{
    progress_->store_value(percent);
    wxQueueEvent(this, new wxTimerEvent(progress_event_source_));
}

int launcher_mw::beta_test_enabled() { return get_beta_test_enable(); }

int launcher_mw::download_limit_kib() { return get_download_limit_kib(); }

const release_trust *launcher_mw::trusted_release() { return signed_release_trust; }

const char *launcher_mw::rollout_number_path() { return ::rollout_number_path.c_str(); }

launcher_frame::launcher_frame(const wxString &title, const wxPoint &position)
    : tavi_frame(nullptr, wxID_ANY, title, position, wxSize(width, height),
                 prepare_launcher_frame())
{
    main_window_ = new launcher_mw(this, wxID_ANY, title, wxDefaultPosition, wxSize(width, height),
                                   wxBORDER_NONE);
}
