#pragma once

// The program's exit statuses: done, anything that went wrong at run time, and a person's
// mistake (the command line, an unknown --watch name, a file that cannot be written).
inline constexpr int ExitDone = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitMistake = 2;
