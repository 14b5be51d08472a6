#pragma once
// Symbols of the framework stay visible to every module that links it, even when the module
// itself is built with hidden visibility. A Windows DLL built by MinGW exports every symbol
// while none is marked for export, which is what the framework wants there.
#ifdef _WIN32
#define QOR_FRAMEWORK_API
#else
#define QOR_FRAMEWORK_API __attribute__((visibility("default")))
#endif
