// Whether the launcher's frame is a tool window (no taskbar or window-switcher entry, no icon),
// or, in a launcher built to show itself in the taskbar or started in a Wayland session (where a
// tool window never gets the keyboard), an ordinary window.
#pragma once

#include "launcher/embedded_png.h"

// Asks for an ordinary frame showing these icons (PNG files, any sizes; the array must outlive
// the frame's creation). Call before start-up creates the frame; without it the frame is a tool
// window, except in a Wayland session (WAYLAND_DISPLAY set), where it is an ordinary window
// without icons.
void set_taskbar_entry(const embedded_png *icons, int count);

// The style the launcher's frame is created with. For a taskbar entry it first puts the icons
// into the frames' icon bundle, where the frame picks them up; an icon that does not decode is
// left out with an error in the log.
long prepare_launcher_frame();
