// The background process's loop.
#pragma once

namespace quillmere::scheduler {

// Prints "Starting tarnwick background scheduler...", then forever: the
// self-removal check (which keeps, from pass to pass, since when the bundle
// has been gone), the tick, and 10 seconds of sleep. A failure of a pass
// (any exception from the check or the tick) is printed as "Scheduler error:
// {error}" and the loop goes on. Returns only once the self-removal has
// removed the application's traces (the process then ends with status 0);
// otherwise the process ends from outside.
void main();

}  // namespace quillmere::scheduler
