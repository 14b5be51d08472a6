// Pictures of the panel: what a PNG shows where the mapping says it is drawn, an SVG that keeps
// every text as text, and the files it refuses to write.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include "vis/QORManipulator.h"
#include "qt/QORScenePainter.h"
#include "qt/QORScenePicture.h"
#include "qt/QORViewerPicture.h"
#include "QtPanelFixture.h"

namespace {

class QtViewerPictureTest : public QtPanelTest {
 protected:
  std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }

  void Watch(const std::string& name) {
    QORManipulator* selector = Line(name)->GetParent()->GetManipulator();
    ASSERT_TRUE(selector);
    QORDialogThread::Get().RunCallback([selector] { selector->Activate(); });
    QORDialogThread::Get().RunUntilIdle();
  }

  QTemporaryDir dir;
};

// Pixels within the rectangle that pass the test.
template <class Test>
int Count(const QImage& image, const QRect& rect, Test test) {
  int n = 0;
  const QRect inside = rect & image.rect();
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
  return n;
}
bool Orange(const QColor& c) { return c.red() > 190 && c.green() > 80 && c.green() < 170 && c.blue() < 70; }
bool Red(const QColor& c) { return c.red() > 150 && c.green() < 90 && c.blue() < 90; }

TEST_F(QtViewerPictureTest, PngShowsDriverLinesInOrangeAndTheCurveInRed) {
  for (float interval : {30.f, 10.f, 10.f, 30.f, 20.f, 25.f, 12.f, 28.f}) panel->AddPerfPoint(interval);
  panel->GetViewer()->Draw();
  ASSERT_TRUE(QORViewerPicture::Render(panel->GetViewer(), Path("panel.png"), nullptr));

  QImage image(QString::fromStdString(Path("panel.png")));
  ASSERT_EQ(image.size(), QSize(800, 400));
  const QORSceneView view = QORScenePainter::InitialView(panel->GetViewer(), QSizeF(800, 400));
  // The whole layout is in the picture: catalogue, graph, both blocks down to the value lines.
  const QRectF visible = view.VisibleModelRect();
  EXPECT_TRUE(visible.contains(QRectF(QPointF(-40, -110), QPointF(220, 15))));
  EXPECT_EQ(image.pixelColor(799, 399), QORScenePainter::Background());

  // Driver lines at (0, 0) and (0, -15): orange glyphs in the box above their base lines.
  for (double y : {0.0, -15.0}) {
    SCOPED_TRACE(y);
    const QRect box = QRectF(view.ToPixel(0, y + 4), view.ToPixel(25, y)).toRect();
    EXPECT_GT(Count(image, box, Orange), 20);
  }
  // An event line keeps the default colour: nothing orange there.
  EXPECT_EQ(Count(image, QRectF(view.ToPixel(5, -5 + 4), view.ToPixel(40, -5)).toRect(), Orange), 0);

  // The newest samples of the curve, read from the panel's own array, are drawn in red.
  const QOR2DPolylineGP* curve = Curve();
  ASSERT_TRUE(curve);
  const float* points = curve->GetPoints();
  const int n = curve->GetCount();
  for (int i = n - 5; i < n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_GT(points[2 * i + 1], -50.f) << "a sample that left the base line";
    const QPoint at = view.ToPixel(points[2 * i], points[2 * i + 1]).toPoint();
    EXPECT_GT(Count(image, QRect(at - QPoint(1, 1), QSize(3, 3)), Red), 0);
  }
}

TEST_F(QtViewerPictureTest, SvgKeepsEveryTextOfTheSceneAsText) {
  Watch("GloveFlex");
  QORVRDeviceEvent event(QORVRService::Get().FindEventType("GloveFlex"));
  event.Doubles() = {0.5, 1.25, -2, 3, 4};
  QORVRService::Get().Push(event);
  QORDialogThread::Get().RunUntilIdle();
  ASSERT_TRUE(QORViewerPicture::Render(panel->GetViewer(), Path("panel.svg"), nullptr));

  QFile file(QString::fromStdString(Path("panel.svg")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&file);
  QSet<QString> written;
  while (!xml.atEnd())
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("text"))
      written.insert(xml.readElementText(QXmlStreamReader::IncludeChildElements));
  ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();

  int texts = 0;
  for (const QOR2DAnnotationTextRep* text : Texts()) {
    if (text->GetText().Utf8().empty()) continue;
    ++texts;
    EXPECT_TRUE(written.contains(QString::fromStdString(text->GetText().Utf8()))) << text->GetText().Utf8();
  }
  EXPECT_GT(texts, 12);  // catalogue, both blocks, the prototype and value lines
}

TEST_F(QtViewerPictureTest, RefusesWhatItCannotWriteWithOneLine) {
  const struct {
    std::string path;
    const char* mentions;
  } cases[] = {
      {Path("panel.bmp"), ".png or .svg"},
      {Path("panel"), ".png or .svg"},
      {Path("missing/panel.png"), "cannot write"},
      {Path("missing/panel.svg"), "cannot write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(QORViewerPicture::Render(panel->GetViewer(), c.path, &error));
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(c.path)));
  }
  std::string error;
  EXPECT_FALSE(QORViewerPicture::Render(nullptr, Path("none.png"), &error));
  EXPECT_FALSE(error.empty());
}

// A picture file of a catalogue far longer than the image is made only of what the image
// shows, and shows exactly what a picture of the whole tree painted at that view shows: the
// same pixels, with the watched curve and the value lines, from a small part of the nodes.
class QtLongPictureTest : public QtViewerPictureTest {
 protected:
  static constexpr int Extra = 600;
  void SetUp() override {
    QtViewerPictureTest::SetUp();
    QORDialogThread::Get().RunCallback([this] { panel->PressOK(); });
    QORDialogThread::Get().RunUntilIdle();
    QORVRService& service = QORVRService::Get();
    service.AddDriver(3, "Rig", Extra);
    for (int i = 0; i < Extra; ++i) service.AddEventType(3, QORVRDeviceEvent(("Bone" + std::to_string(i)).c_str(), 2, 0, 0));
    QORDialogThread::Get().RunCallback([this] { panel = new QORVRMonitorPanel(host, "VRMonitor"); });
    QORDialogThread::Get().RunUntilIdle();
  }
  static size_t Nodes(const QORScenePicture::Node& node) {
    size_t n = 1;
    if (const QORScenePicture::Group* group = node.AsGroup())
      for (const QORScenePicture::RunPtr& run : group->runs)
        for (const QORScenePicture::NodePtr& child : run->nodes) n += Nodes(*child);
    return n;
  }
  static size_t Nodes(const QORScenePicture& picture) {
    size_t n = 0;
    for (const QORScenePicture::NodePtr& root : picture.roots) n += Nodes(*root);
    return n;
  }
};

TEST_F(QtLongPictureTest, APictureFileIsMadeOfWhatItShowsAndShowsWhatTheWholeTreeShows) {
  Watch("GloveFlex");
  QORVRDeviceEvent event(QORVRService::Get().FindEventType("GloveFlex"));
  for (int i = 0; i < 5; ++i) {
    event.Doubles()[0] = 0.1 * i;
    QORVRService::Get().Push(event);
    QORVRService::Get().DeliverPending();
  }
  const std::shared_ptr<const QORScenePicture> whole = QORScenePicture::Of(*panel->GetViewer());
  const QSize size(whole->width, whole->height);
  ASSERT_TRUE(whole->origin) << "a viewer the panel places";
  const QORSceneView view = QORScenePainter::InitialView(whole.get(), QSizeF(size));
  const QRectF visible = view.VisibleModelRect();
  const std::shared_ptr<const QORScenePicture> within =
      QORScenePicture::Within(*panel->GetViewer(), visible.top(), visible.bottom());
  EXPECT_LT(Nodes(*within) * 5, Nodes(*whole)) << "the lines below the image are left out";
  EXPECT_GT(Nodes(*within), 20u);

  QImage expected(size, QImage::Format_ARGB32);
  {
    QPainter painter(&expected);
    QORScenePainter::Paint(painter, whole.get(), view);
  }
  for (const char* file : {"long.png", "again.png"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(QORViewerPicture::Render(panel->GetViewer(), Path(file), nullptr));
    const QImage written = QImage(QString::fromStdString(Path(file))).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(written.size(), size);
    EXPECT_TRUE(written == expected) << "a pixel differs from the whole tree's";
  }
  // Later pictures are whole again: the window's publisher shares from them.
  EXPECT_EQ(Nodes(*QORScenePicture::Of(*panel->GetViewer())), Nodes(*whole));
}

}  // namespace
