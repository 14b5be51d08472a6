#pragma once
// Symbols of the framework stay visible to every module that links it, even when the module
// itself is built with hidden visibility.
#define QOR_FRAMEWORK_API __attribute__((visibility("default")))
