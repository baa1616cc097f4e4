// The background process's loop.
#pragma once

namespace quillmere::scheduler {

// Takes the agent lock first: when another agent holds it, prints "Another
// background agent is running (process {id}); this one ends." and returns
// (a lock that cannot be taken is printed, and the loop runs without it).
// Then prints "Starting {core::agent_name()} background scheduler..." ("tarnwick" on
// macOS, "quillmere" on Linux), and forever: the
// self-removal check (which keeps, from pass to pass, since when the
// application has been gone), the start of a new version of the program
// when an upgrade replaced it (program_update.h), the tick, and 10 seconds
// of sleep. A failure
// of a pass (any exception from the check or the tick) is printed as
// "Scheduler error: {error}" and the loop goes on. Otherwise it returns only
// once the self-removal has removed the application's traces (the process
// then ends with status 0), and the process ends from outside.
void main();

}  // namespace quillmere::scheduler
