// The desktop application: start-up chores, the log and crash report, the shared state, the
// saved-audio-data store, the command router, the loopback page server and the window. Called
// by main for the desktop mode; returns the process exit code when the window closes.
#pragma once

namespace velmara::desktop {

int run_desktop();

}  // namespace velmara::desktop
