// What registering the background agent came to, for the window to show.
#pragma once

#include <string>

namespace quillmere {

struct AgentSetup {
  // Whether background runs can happen: the agent was handed to the service
  // manager, or (autostart) will start at login and runs now.
  bool registered = false;
  std::string manager;  // "launchd", "systemd" or "autostart"
  std::string problem;  // why not, in the words printed; "" when registered
};

}  // namespace quillmere
