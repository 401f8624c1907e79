// The classes of the platform area that other headers only name (by pointer, reference or smart
// pointer): include this instead of writing the declarations by hand.
#pragma once

namespace quilm::host {
class Host;
class Window;
struct WindowEvent;
struct Monitor;
class Timers;
class TrayIcon;
struct TrayIconEvent;
struct RunEvent;
}  // namespace quilm::host

namespace quilm::platform {
class Child;
class ProcessGroup;
class CredentialStore;
}  // namespace quilm::platform
