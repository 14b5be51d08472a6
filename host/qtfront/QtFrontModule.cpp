// The Qt front end's module: what the program loads when a run asks for a window or a picture.
#include <memory>

#include "app/ApplicationScope.h"
#include "app/WindowRun.h"
#include "frontend/QORHistogramPicture.h"
#include "frontend/QORValuesPicture.h"
#include "qt/QORViewerPicture.h"
#include "qtfront/QtFront.h"

namespace {
// Ties an ApplicationScope to the handle that OpenApplication gives out, so that the scope lasts
// as long as the caller keeps the handle.
class OpenScope final : public QtFront::Application {
 public:
  ApplicationScope scope;
};

class ModuleFront final : public QtFront {
 public:
  std::unique_ptr<Application> OpenApplication(bool headless, std::string* error) override {
    auto open = std::make_unique<OpenScope>();
    // A scope that fails to open is destroyed on this return, so the caller holds either an open
    // one or null.
    if (!open->scope.Open(headless, error)) return nullptr;
    return open;
  }
  int RunWindow(const WindowSession& session, const MonitorHooks* hooks) override {
    // The leading :: is needed: without it the name would find this member, which would then call
    // itself without end.
    return ::RunWindow(session, hooks);
  }
  bool RenderViewer(QORNavigation2DViewer* viewer, const std::string& path, std::string* error) override {
    return QORViewerPicture::Render(viewer, path, error);
  }
  bool RenderHistogram(const QORStreamStats::Snapshot& stream, const std::string& path, std::string* error) override {
    return QORHistogramPicture::Render(stream, path, error);
  }
  bool RenderPlot(const std::optional<QORValueTrace::Window>& values, const std::string& name, std::int64_t end,
                  const std::string& path, std::string* error) override {
    return QORValuesPicture::Render(values, name, end, path, error);
  }
};
}  // namespace

#ifdef _WIN32
#define VRMONITOR_QT_ENTRY __declspec(dllexport)
#else
#define VRMONITOR_QT_ENTRY __attribute__((visibility("default")))
#endif
extern "C" VRMONITOR_QT_ENTRY QtFront* vrmonitor_qt_front() {
  // Made on the first call and owned by the module: callers share this one object and must not
  // delete it.
  static ModuleFront front;
  return &front;
}
