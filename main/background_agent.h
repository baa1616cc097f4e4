// The background agent's registration, as the desktop does it, and what came
// of it for the window to show.
#pragma once

#include "core/base/json.h"
#include "main/agent_setup.h"

namespace quillmere {

// Registers the agent: setup_launch_agent() on macOS, setup_linux_agent() on
// Linux (core::desktop()), with their messages. Remembers what came of it
// for background_agent_info() and answers it.
AgentSetup register_background_agent();

// This process's registration as {"registered": bool, "manager":
// "launchd" | "systemd" | "autostart", "problem": why not, or null}; null
// when the process registered none (quillmere-bridge).
core::Json background_agent_info();

}  // namespace quillmere
