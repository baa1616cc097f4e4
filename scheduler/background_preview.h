// What the background run of a folder would do now, ahead of its time:
// the rules the tick would run on it, from the saved document, previewed
// through the same gate. Changes nothing.
#pragma once

#include <string>

#include "core/base/json.h"

namespace quillmere::scheduler {

// {"rules": the names of the rules the tick would run, in their order,
//  "records": core::preview_records of them,
//  "skipped": why the tick would leave the folder alone now, or null}.
// With a reason in "skipped" the records are []: the folder is not in the
// saved list, the state file cannot be read, the folder cannot be found or
// looked at, no ticked rule exists, or it may not be watched. Whether its
// background runs are on plays no part, so that one can look before
// turning them on.
core::Json preview_background_run(const std::string& folder);

}  // namespace quillmere::scheduler
