/*
 * Registers two drivers and three event types with the shared service, opens the panel under a
 * host dialog, and closes both after the test while checking for leaked objects. Dialog work goes
 * through the dialog thread's RunCallback and is drained with RunUntilIdle, so the tree has
 * settled before a test reads it. The lookups walk the panel's live tree and hand back pointers
 * into it, not copies.
 */
#pragma once
// A panel over a small catalogue, as the host makes it, and the ways tests look into its tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vis/QOR2DAnnotationTextRep.h"
#include "vis/QOR2DBagRep.h"
#include "vis/QOR2DCustomRep.h"
#include "vis/QOR2DPolylineGP.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORNavigation2DViewer.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"

class QtPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORVRService& service = QORVRService::Get();
    service.ResetCatalogue();
    service.AddDriver(1, "Tracker");
    service.AddEventType(1, QORVRDeviceEvent("TrackerPose", 6, 0, 0));
    service.AddEventType(1, QORVRDeviceEvent("TrackerButton", 0, 1, 1));
    service.AddDriver(2, "Glove <L&R>");
    service.AddEventType(2, QORVRDeviceEvent("GloveFlex", 5, 0, 0));
    service.SetBroker("localhost", 9000);
    host = new QORDialog(nullptr, "Host");
    // Taken with the host already made, so the host is in the count and TearDown must compare
    // before letting it go.
    aliveBefore = QORObject::AliveCount();
    QORDialogThread::Get().RunCallback([this] { panel = new QORVRMonitorPanel(host, "VRMonitor"); });
    QORDialogThread::Get().RunUntilIdle();
  }

  void TearDown() override {
    // A test may have closed the panel itself; pressing OK then would use a dangling pointer.
    if (PanelAlive()) {
      QORDialogThread::Get().RunCallback([this] { panel->PressOK(); });
      QORDialogThread::Get().RunUntilIdle();
    }
    EXPECT_EQ(QORObject::AliveCount(), aliveBefore);
    host->RequestDelayedDestruction();
    QORDialogThread::Get().RunUntilIdle();
  }

  // Compares addresses only, since panel keeps its old value after the dialog is gone.
  bool PanelAlive() const {
    for (QORDlgDialog* dialog : QORDlgDialog::Instances())
      if (dialog == panel) return true;
    return false;
  }

  // The label of the catalogue line showing text (driver or event line).
  QOR2DAnnotationTextRep* Line(const std::string& text) const {
    for (QORRep* rep : panel->GetModelRep()->GetChildren()) {
      auto* bag = dynamic_cast<QOR2DBagRep*>(rep);
      if (!bag || bag->GetChildren().size() != 1) continue;
      auto* label = dynamic_cast<QOR2DAnnotationTextRep*>(bag->GetChildren().front());
      // The whole text must match: Line("Tracker") passes over a label reading "TrackerPose".
      if (label && label->GetText().Utf8() == text) return label;
    }
    // Fails the test without stopping it, so callers must expect null.
    ADD_FAILURE() << "no catalogue line " << text;
    return nullptr;
  }

  static void CollectTexts(const QORRep* rep, std::vector<const QOR2DAnnotationTextRep*>& out) {
    if (auto* bag = dynamic_cast<const QOR2DBagRep*>(rep))
      for (const QORRep* child : bag->GetChildren()) CollectTexts(child, out);
    else if (auto* text = dynamic_cast<const QOR2DAnnotationTextRep*>(rep))
      out.push_back(text);
  }
  std::vector<const QOR2DAnnotationTextRep*> Texts() const {
    std::vector<const QOR2DAnnotationTextRep*> out;
    // Starts from the viewer's reps, so texts outside the model rep are found too.
    for (const QORRep* rep : panel->GetViewer()->GetReps()) CollectTexts(rep, out);
    return out;
  }

  // The graph's curve: the polyline drawing from the panel's own array.
  const QOR2DPolylineGP* Curve() const {
    for (QORRep* rep : panel->GetModelRep()->GetChildren())
      if (auto* custom = dynamic_cast<QOR2DCustomRep*>(rep))
        for (const auto& primitive : custom->GetPrimitives())
          if (auto* line = dynamic_cast<const QOR2DPolylineGP*>(primitive.gp); line && line->IsShared()) return line;
    // Reached when no direct child of the model rep draws a shared polyline; one holding its own
    // points doesn't count.
    ADD_FAILURE() << "no curve";
    return nullptr;
  }

  QORDialog* host = nullptr;
  QORVRMonitorPanel* panel = nullptr;
  long aliveBefore = 0;
};
