// The bridge between Qt's event loop and the dialog thread: work posted from any thread runs
// on the GUI thread, one run serves many arrivals, and nothing runs once it is uninstalled.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <thread>

#include "dialog/QORDialogThread.h"
#include "qt/QORQtLoop.h"

namespace {

// Runs Qt's loop until done holds or the time is up.
template <class Done>
bool SpinUntil(Done done, int ms = 2000) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

class QtLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORDialogThread::Get().RunUntilIdle();
    idleId = QORDialogThread::Get().AddIdleHandler([this] {
      ++idleRuns;
      return false;
    });
  }
  void TearDown() override {
    QORQtLoop::Uninstall();
    QORDialogThread::Get().RemoveIdleHandler(idleId);
    QORDialogThread::Get().RunUntilIdle();
  }
  int idleId = 0;
  int idleRuns = 0;  // touched on the GUI thread only
};

TEST_F(QtLoopTest, WorkPostedFromAnotherThreadRunsOnTheGuiThreadInFewRuns) {
  QORQtLoop::Install();
  ASSERT_TRUE(QORQtLoop::IsInstalled());
  constexpr int Tasks = 500;
  std::atomic<int> ran{0};
  std::atomic<int> offThread{0};
  QThread* gui = QCoreApplication::instance()->thread();
  std::thread source([&] {
    for (int i = 0; i < Tasks; ++i)
      QORDialogThread::Get().Post([&] {
        if (QThread::currentThread() != gui) ++offThread;
        ++ran;
      });
  });
  source.join();
  ASSERT_TRUE(SpinUntil([&] { return ran == Tasks; }));
  EXPECT_EQ(offThread, 0);
  // Each run visits the idle handlers about twice; a run per arrival would be a thousand.
  EXPECT_LT(idleRuns, 40);
}

TEST_F(QtLoopTest, NothingRunsOnceUninstalled) {
  QORQtLoop::Install();
  QORQtLoop::Uninstall();
  EXPECT_FALSE(QORQtLoop::IsInstalled());
  bool ran = false;
  QORDialogThread::Get().Post([&] { ran = true; });
  EXPECT_FALSE(SpinUntil([&] { return ran; }, 100));
  QORDialogThread::Get().RunUntilIdle();
  EXPECT_TRUE(ran);
}

}  // namespace
