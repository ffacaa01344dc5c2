// A private X server for the programs that open windows: the tests' one Xvfb per test program,
// and the start and stop of one for a benchmark.
#pragma once

#include <string>
#include <sys/types.h>

namespace test_util {

// Starts Xvfb on a free display number (first call only) and returns its name, ":N"; empty when
// Xvfb cannot be started. The server is stopped by its PID when the test program exits.
const std::string &private_display();

// Starts an Xvfb of its own (1024x768x24, no TCP) on a display number it chooses: its PID, with
// its name (":N") in *display; -1 when it cannot be started, nothing then left running. The
// server dies with the thread that started it.
pid_t start_xvfb(std::string *display);
// Stops the server by its PID: SIGTERM, then SIGKILL after two seconds; collects it.
void stop_xvfb(pid_t pid);

} // namespace test_util
