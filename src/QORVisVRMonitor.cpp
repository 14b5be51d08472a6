// The module's marker: the host looks it up to know the library is a module of its own.
#include "QORVRMonitorPanel.h"

extern "C" int VELTRIKA_ZANT_INTERNAL_QORVisVRMonitor() { return 1; }
