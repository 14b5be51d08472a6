// What the module shows the dynamic loader.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

namespace {

#ifdef _WIN32
// The same questions asked of a DLL: whether a name is among its exports.
void* dlopen(const char* path, int) { return LoadLibraryA(path); }
void* dlsym(void* module, const char* symbol) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), symbol));
}
const char* dlerror() { return "LoadLibrary failed"; }
void dlclose(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
constexpr int RTLD_NOW = 0, RTLD_LOCAL = 0;
#endif

TEST(ExportsTest, OnlyTheMarkerAndThePanelAreVisible) {
  void* module = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using Marker = int (*)();
  auto marker = reinterpret_cast<Marker>(dlsym(module, "VELTRIKA_ZANT_INTERNAL_QORVisVRMonitor"));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker(), 1);

  // The panel's constructor and callbacks are exported ...
  for (const char* symbol : {"_ZN17QORVRMonitorPanelC1EP9QORDialogRK9QORString",
                             "_ZN17QORVRMonitorPanel14MotionCallbackEPcPvP15QORNotificationS1_i",
                             "_ZTV17QORVRMonitorPanel"})
    EXPECT_NE(dlsym(module, symbol), nullptr) << symbol;
  // ... the catalogue's entries and the drawing conventions are not.
  for (const char* symbol : {"_ZN17QORVRMonitorEvent10ActivateCBEP10QORCommandP15QORNotificationPv",
                             "_ZTV17QORVRMonitorEvent",
                             "_ZN17QORVRMonitorStyle15LightAttributesEv"})
    EXPECT_EQ(dlsym(module, symbol), nullptr) << symbol;
  dlclose(module);
}

}  // namespace
