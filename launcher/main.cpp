// Program entry: hands control to the toolkit, which runs launcher_app's OnInit.
#include "launcher/launcher_app.h"
#include "launcher/taskbar_entry.h"
#include "net/http_downloader.h"

#if MORVELLE_TASKBAR_ENTRY
#include "launcher/assets/window_icons_png.h"

namespace {
const embedded_png window_icons[] = {
    {window_icon_16_png, window_icon_16_png_size},   {window_icon_32_png, window_icon_32_png_size},
    {window_icon_48_png, window_icon_48_png_size},   {window_icon_64_png, window_icon_64_png_size},
    {window_icon_128_png, window_icon_128_png_size},
};
} // namespace
#endif

int main(int argc, char **argv)
{
    // Creating the application object here (rather than through a static factory in the
    // library) also makes sure the linker keeps launcher_app from the static library.
    set_command_line(argc, argv);
    set_release_public_key(MORVELLE_RELEASE_PUBKEY);
    // The build checked the text: printable ASCII of at most 255 bytes.
    (void)set_http_user_agent(MORVELLE_USER_AGENT);
#if MORVELLE_FOLLOW_REDIRECTS
    set_http_follow_redirects(1);
#endif
#if MORVELLE_TASKBAR_ENTRY
    set_taskbar_entry(window_icons, sizeof window_icons / sizeof window_icons[0]);
#endif
    wxSetAssertHandler(log_toolkit_assert);
    delete wxLog::SetActiveTarget(new_toolkit_log());
    wxLog::DisableTimestamp();
    // --help and --version need no display: everything before the window runs ahead of the
    // toolkit, which cannot start without one.
    launcher_start_up();
    wxApp::SetInstance(new launcher_app);
    return wxEntry(argc, argv);
}
