#pragma once

class LiveSession;
struct MonitorHooks;

// The window run: the GUI thread (the caller's) shows the windows and takes input; the dialog
// thread, a thread of its own, runs the session. Returns the session's exit status once the
// session has ended and its windows are gone. Needs the process's QApplication.
int RunWindow(LiveSession& session, const MonitorHooks* hooks);
