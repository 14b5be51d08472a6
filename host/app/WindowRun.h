#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/LiveSession.h"
#include "app/LogPaneFeed.h"

struct MonitorHooks;

// The session a window run drives, as the calls the windows need: the window run lives in the
// Qt front end's module, which knows the session only through these.
struct WindowSession {
  // Runs the whole session on the calling thread (the dialog thread); returns the exit status.
  std::function<int(const LiveSession::Hooks& hooks)> run;
  // Any thread: end the run; listen again and open a new panel.
  std::function<void()> end;
  std::function<void()> rescan;
  // Dialog thread, once the panel is open: whether rescan can (the source knows once started).
  std::function<bool()> canRescan;
  // GUI thread: the message log's lines since the last call, for the log pane (null: no pane).
  std::function<void(std::vector<std::string>& lines, std::int64_t& missed)> takeLog;
  // Dialog thread, as each panel opens: the event types' OSC addresses by name, and --filter's
  // pattern (empty for none), which narrows the window's stream list as it narrows the log.
  std::function<std::map<std::string, std::string>()> addresses;
  std::string filter;

  static WindowSession Of(LiveSession& session) {
    return {[&session](const LiveSession::Hooks& hooks) { return session.Run(hooks); }, [] { LiveSession::End(); },
            [] { LiveSession::Rescan(); }, [&session] { return session.CanRescan(); },
            session.HasLogPane() ? std::function<void(std::vector<std::string>&, std::int64_t&)>(
                                       [](std::vector<std::string>& lines, std::int64_t& missed) {
                                         LogPaneFeed::Get().Take(lines, missed);
                                       })
                                 : nullptr,
            [&session] { return session.Addresses(); }, session.Filter()};
  }
};

// The window run: the GUI thread (the caller's) shows the windows and takes input; the dialog
// thread, a thread of its own, runs the session. Returns the session's exit status once the
// session has ended and its windows are gone. Needs the process's QApplication.
int RunWindow(const WindowSession& session, const MonitorHooks* hooks);
