/*
 * Answers from the catalogue that QORVRService holds, giving out copies of names and prototypes,
 * and notes in QORCatalogueRecord which lists were asked for.
 */
#include "vr/QORVRManager.h"

#include "dialog/QORCatalogueRecord.h"

#include "vr/QORListValQORVRDeviceEvent.h"
#include "vr/QORRawCollint.h"
#include "vr/QORVRService.h"

// What a dialog asks for here while it is built is its catalogue (QORCatalogueRecord).
QORRawCollint QORVRManager::GetDeviceDriverList() const {
  QORRawCollint ids;
  std::vector<int> asked;
  std::size_t lines = 0;
  for (const auto& driver : QORVRService::Get().GetDrivers()) {
    ids.Append(driver.id);
    asked.push_back(driver.id);
    // One line for the driver and one for each of its event types: drivers with 3 and 5 types make
    // 4 + 6 = 10.
    lines += 1 + driver.events.size();
  }
  QORCatalogueRecord::DriversAsked(asked, lines);
  return ids;
}

QORString QORVRManager::GetDeviceDriverName(int id) const {
  const auto* driver = QORVRService::Get().FindDriver(id);
  return driver ? driver->name : QORString();
}

QORListValQORVRDeviceEvent QORVRManager::GetEventList(int id) const {
  QORListValQORVRDeviceEvent list;
  const auto* driver = QORVRService::Get().FindDriver(id);
  // Returns before the record is written, so a question about an unknown driver leaves no trace in
  // it.
  if (!driver) return list;
  std::vector<std::string> asked;
  for (const auto& event : driver->events) {
    list.Append(event.Prototype());
    asked.push_back(event.GetEventName().Str());
  }
  QORCatalogueRecord::EventsAsked(id, driver->name.Str(), asked);
  return list;
}

QORUnicodeString QORVRManager::GetBrokerHost() const { return QORVRService::Get().GetBrokerHost(); }
int QORVRManager::GetBrokerPort() const { return QORVRService::Get().GetBrokerPort(); }
