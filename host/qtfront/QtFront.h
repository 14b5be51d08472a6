#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vr/QORStreamStats.h"
#include "vr/QORValueTrace.h"

class QORNavigation2DViewer;
struct MonitorHooks;
struct WindowSession;

// Everything of the program that needs Qt (the window run, the Qt application with its
// message filter, the pictures), in a module of its own that the program loads only when a
// run asks for a window or a picture: a headless run that asks for neither maps no Qt at all.
// The module lives beside the program (the build's lib/, the installed lib dir); Load looks
// for it by the program's own location only, never by the environment's library path, so that
// nothing outside the installation decides which code runs.
class QtFront {
 public:
  // The Qt application a run drives, with Qt's diagnostics filtered, for as long as it lasts.
  class Application {
   public:
    virtual ~Application() = default;
  };

  // The process's Qt application if it has one (tests make theirs), else one made here;
  // headless: on the offscreen platform. Null, with a one-line reason, when the process's
  // application cannot show widgets.
  virtual std::unique_ptr<Application> OpenApplication(bool headless, std::string* error) = 0;
  // The window run (see WindowRun.h); needs an open application.
  virtual int RunWindow(const WindowSession& session, const MonitorHooks* hooks) = 0;
  // Pictures, PNG or SVG by the file's extension: the viewer's tree now (dialog thread), a
  // stream's interval histogram (any thread). An offscreen application is made if none is open.
  virtual bool RenderViewer(QORNavigation2DViewer* viewer, const std::string& path, std::string* error) = 0;
  virtual bool RenderHistogram(const QORStreamStats::Snapshot& stream, const std::string& path,
                               std::string* error) = 0;
  // A type's values over the last seconds up to end (QORValuesPicture); values nothing when
  // the type was never traced, name titling the picture. Any thread.
  virtual bool RenderPlot(const std::optional<QORValueTrace::Window>& values, const std::string& name,
                          std::int64_t end, const std::string& path, std::string* error) = 0;

  // The module, loaded on the first call and kept for the process's life; null, with a
  // one-line reason, when it is missing or cannot be loaded. Any thread.
  static QtFront* Load(std::string* error);

#ifdef _WIN32
  static constexpr const char* ModuleFile = "libvrmonitor_qt.dll";
#else
  static constexpr const char* ModuleFile = "libvrmonitor_qt.so";
#endif
  static constexpr const char* EntryPoint = "vrmonitor_qt_front";

 protected:
  ~QtFront() = default;
};
