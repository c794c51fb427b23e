#pragma once
// The standard streams a process is started with.

namespace tarnwick::platform {

/// Gives each of the three standard streams that this process was started without the null
/// device. Called first in main, before anything opens a descriptor: a stream left closed would
/// give its number to the next descriptor opened (the display's socket, the session bus, a pipe),
/// which a program started later, the restart's successor among them, would then take for its
/// standard stream, and which our own writes to that stream would reach.
void open_missing_standard_streams();

}  // namespace tarnwick::platform
