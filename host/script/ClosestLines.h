#pragma once
#include <string>

class QORVRMonitorPanel;

// For an error line about a name the panel does not show (--watch): "; closest: 'A', 'B',
// 'C'", the event lines most like it, in the escaped form that --watch takes back; empty when
// the panel shows no event line.
std::string ClosestEventLines(QORVRMonitorPanel* panel, const std::string& name);
