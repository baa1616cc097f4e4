/*
 * Runs the desktop's own agent setup and keeps the outcome in process-wide state, so that a later
 * query can report it as JSON without registering again.
 */
#include "main/background_agent.h"

#include <optional>

#include "core/fs/platform.h"
#include "main/launch_agent.h"
#include "main/launch_agent_linux.h"

namespace quillmere {
namespace {

std::optional<AgentSetup>& remembered() {
  static std::optional<AgentSetup> setup;
  return setup;
}

}  // namespace

AgentSetup register_background_agent() {
  AgentSetup setup =
      core::desktop() == core::Desktop::kMacOS ? setup_launch_agent() : setup_linux_agent();
  // Kept for the life of the process; a second registration overwrites the first one's outcome.
  remembered() = setup;
  return setup;
}

core::Json background_agent_info() {
  const std::optional<AgentSetup>& setup = remembered();
  if (!setup) return nullptr;
  return core::JsonObject{
      {"registered", setup->registered},
      {"manager", setup->manager},
      {"problem", setup->registered ? core::Json(nullptr) : core::Json(setup->problem)}};
}

}  // namespace quillmere
