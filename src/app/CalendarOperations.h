#pragma once

namespace quillory {

struct BridgeServices;
class DeviceStudyTools;

// Serves the device calendar through `tools`: the "calendar…" operations of the study tools,
// and "calendarOpen", which finds the event on a task and shows it in the window's event
// dialog, whose Save and Delete take the path of "calendarSave" and "calendarDelete".
void addCalendarOperations(BridgeServices& services, DeviceStudyTools& tools);

}  // namespace quillory
