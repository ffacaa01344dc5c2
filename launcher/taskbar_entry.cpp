// The launcher frame's kind: tool window, or ordinary window with icons.
#include "launcher/taskbar_entry.h"

#include "launcher/frame.h"
#include "support/debug_log.h"

#include <cstdlib>
#include <wx/frame.h>
#include <wx/icon.h>

namespace {
const embedded_png *taskbar_icons = nullptr;
int taskbar_icon_count = 0;

// A Wayland compositor (weston, and through XWayland the X clients of its session) treats a tool
// window like a popup: it is not drawn until the pointer moves and never gets the keyboard, so
// Escape, b and q would never reach the launcher. There the frame is an ordinary window.
bool in_wayland_session()
{
    const char *display = getenv("WAYLAND_DISPLAY");
    return display && *display;
}
} // namespace

void set_taskbar_entry(const embedded_png *icons, int count)
{
    taskbar_icons = icons;
    taskbar_icon_count = icons ? count : 0;
}

long prepare_launcher_frame()
{
    long style = wxCLIP_CHILDREN | wxWANTS_CHARS | wxBORDER_NONE;
    if (!taskbar_icons)
        return in_wayland_session() ? style : style | wxFRAME_TOOL_WINDOW;
    for (int i = 0; i < taskbar_icon_count; i++) {
        wxImage image;
        if (!decode_embedded_png(taskbar_icons[i], &image)) {
            log_at(1, "Error in prepare_launcher_frame(), window icon %d does not decode.\n", i);
            continue;
        }
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(image));
        tavi_frame::add_icon(icon);
    }
    return style;
}
