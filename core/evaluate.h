// Folder evaluation: which entries of a folder tree a list of rules selects.
#pragma once

#include <string>

#include "core/json.h"

namespace quillmere::core {

// Scans `dir_path` and returns its match records in scan order, each an object
// {path, name, type, rule, action} ("name" relative to `root_path`). Never
// changes anything on disk. A missing root or one that is not a directory
// yields [] silently. A failure inside a directory prints
// "Error evaluating folder {dir_path}: {error}" and yields the records
// gathered in that directory so far; failures never reach the caller.
// `rules` is used as given: a value that is not an array of objects fails
// the scan at the first entry on which a rule is tried.
JsonArray evaluate_directory(const std::string& dir_path, const std::string& root_path,
                             const Json& rules);

}  // namespace quillmere::core
