#include "vr/QORVRManager.h"

#include "vr/QORListValQORVRDeviceEvent.h"
#include "vr/QORRawCollint.h"
#include "vr/QORVRService.h"

QORRawCollint QORVRManager::GetDeviceDriverList() const {
  QORRawCollint ids;
  for (const auto& driver : QORVRService::Get().GetDrivers()) ids.Append(driver.id);
  return ids;
}

QORString QORVRManager::GetDeviceDriverName(int id) const {
  const auto* driver = QORVRService::Get().FindDriver(id);
  return driver ? driver->name : QORString();
}

QORListValQORVRDeviceEvent QORVRManager::GetEventList(int id) const {
  QORListValQORVRDeviceEvent list;
  if (const auto* driver = QORVRService::Get().FindDriver(id))
    for (const auto& event : driver->events) list.Append(event);
  return list;
}

QORUnicodeString QORVRManager::GetBrokerHost() const { return QORVRService::Get().GetBrokerHost(); }
int QORVRManager::GetBrokerPort() const { return QORVRService::Get().GetBrokerPort(); }
