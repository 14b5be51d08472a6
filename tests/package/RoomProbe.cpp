// Names one header by its room (the build says which): it compiles for a target that links the
// room's library, and finds no such file for one that does not.
#include VRMONITOR_ROOM_PROBE
