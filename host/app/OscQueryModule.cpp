#include "app/OscQueryService.h"

// The module's one entry point: OscQuery::Load finds it by name.
extern "C" __attribute__((visibility("default"))) OscQuery* vrmonitor_oscquery_make() { return new OscQueryService(); }
