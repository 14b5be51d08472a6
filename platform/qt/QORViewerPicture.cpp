#include "qt/QORViewerPicture.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>

#include "vis/QORNavigation2DViewer.h"
#include "base/QOROutputFile.h"
#include "qt/QORScenePainter.h"
#include "qt/QORQtApplication.h"
#include "qt/QORScenePicture.h"

namespace {

bool Fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

// Written beside the old picture and renamed into place, so that a failed run leaves any
// earlier picture as it was, and a special file at the path is refused, never replaced.
bool WriteFile(const QString& path, const QByteArray& bytes, std::string* error) {
  std::string reason;
  if (!QOROutputFile::Write(path.toStdString(), std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                            &reason))
    return Fail(error, "cannot write " + path.toStdString() + ": " + reason);
  return true;
}

}  // namespace

void QORViewerPicture::EnsureApplication() { QORQtApplication::Ensure(); }

bool QORViewerPicture::Render(QORNavigation2DViewer* viewer, const std::string& path, std::string* error) {
  if (!viewer) return Fail(error, "no viewer to render");
  // Made and painted here: a headless run has no other thread to paint on. The view is known
  // before the picture is made where the viewer has an origin, and then only what may draw
  // there is made (a long catalogue's lines below the image are not); a tree without one is
  // fitted whole, and all of it counts.
  const QORScenePicture frame = QORScenePicture::FrameOf(*viewer);
  if (!frame.origin || frame.width <= 0 || frame.height <= 0) return Render(*QORScenePicture::Of(*viewer), path, error);
  const QRectF visible =
      QORScenePainter::InitialView(&frame, QSizeF(frame.width, frame.height)).VisibleModelRect();
  return Render(*QORScenePicture::Within(*viewer, visible.top(), visible.bottom()), path, error);
}

bool QORViewerPicture::Render(const QORScenePicture& picture, const std::string& path, std::string* error) {
  const QString suffix = QFileInfo(QString::fromStdString(path)).suffix().toLower();
  if ((suffix == "png" || suffix == "svg") && (picture.width <= 0 || picture.height <= 0))
    return Fail(error, "the viewer has no size");
  const QSize size(picture.width, picture.height);
  return Write(path, size, QString::fromStdString(picture.name), "render", [&](QPainter& painter) {
    QORScenePainter::Paint(painter, &picture, QORScenePainter::InitialView(&picture, QSizeF(size)));
  }, error);
}

bool QORViewerPicture::Write(const std::string& path, const QSize& size, const QString& title, const char* verb,
                             const std::function<void(QPainter&)>& paint, std::string* error) {
  const QString file = QString::fromStdString(path);
  const QString suffix = QFileInfo(file).suffix().toLower();
  if (suffix != "png" && suffix != "svg")
    return Fail(error, std::string("cannot ") + verb + " " + path + ": the file name must end in .png or .svg");
  EnsureApplication();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (suffix == "png") {
    QImage image(size, QImage::Format_ARGB32);
    QPainter painter(&image);
    paint(painter);
    painter.end();
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return Fail(error, "cannot encode " + path + " as PNG");
  } else {
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(size);
    generator.setViewBox(QRect(QPoint(0, 0), size));
    generator.setTitle(title);
    QPainter painter;
    if (!painter.begin(&generator)) return Fail(error, "cannot start an SVG picture for " + path);
    paint(painter);
    painter.end();
  }
  return WriteFile(file, bytes, error);
}
