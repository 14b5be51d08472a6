#pragma once
#include <functional>
#include <string>

class QPainter;
class QSize;
class QString;
class QORNavigation2DViewer;
class QORScenePicture;

// Renders a viewer's tree to a picture file, PNG or SVG by the file's extension, at the
// viewer's size, looking as the window does. Makes an offscreen QGuiApplication when the
// process has no Qt application yet. Returns false, with a one-line reason in error, when the
// file cannot be written or the extension is neither .png nor .svg.
class QORViewerPicture {
 public:
  // Dialog thread: a picture of the viewer now.
  static bool Render(QORNavigation2DViewer* viewer, const std::string& path, std::string* error);
  // Any thread: a picture already taken (the one a window shows, written as it closes).
  static bool Render(const QORScenePicture& picture, const std::string& path, std::string* error);
  // Creates an offscreen Qt application if there is none; safe to call many times.
  static void EnsureApplication();
  // What every picture file of the front end shares: paint draws a size picture, as PNG or
  // SVG by path's extension (the SVG titled title), written whole through QOROutputFile so
  // that an old file survives a failure. verb names the act in the errors ("render", "draw").
  static bool Write(const std::string& path, const QSize& size, const QString& title, const char* verb,
                    const std::function<void(QPainter&)>& paint, std::string* error);
};
