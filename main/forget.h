// "quillmere --forget": the user's data and the agent's registration
// removed, the program left installed.
#pragma once

namespace quillmere {

// Linux: stops the background service (`systemctl --user stop
// quillmere.service com.user.tarnwick.service`, its result not looked at);
// when an agent still holds the agent lock (started from an autostart
// entry), prints "A background agent is still running (process {id}); end
// it and run quillmere --forget again." and returns 1. Otherwise removes
// what the self-removal removes (scheduler::remove_user_traces_linux),
// prints "Quillmere's data and background agent are removed; the program
// itself stays." and returns 0. macOS: prints "quillmere: --forget is for
// Linux; on macOS, moving Quillmere to the Trash removes its data." on
// standard error and returns 2.
int forget_user_data();

}  // namespace quillmere
