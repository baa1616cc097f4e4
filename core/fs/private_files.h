// Quillmere's own files are the user's alone: folders it makes are 0700,
// files 0600 (file_util.h), and what an earlier build left open to others is
// tightened at the next start.
#pragma once

#include <string>
#include <vector>

#include "core/fs/paths.h"

namespace quillmere::core {

// Takes the permissions of group and others away from Quillmere's own
// entries of `paths`: the state folder and every regular file directly in
// it (the state file, the history, the agent lock, temporary files and
// copies kept aside), the logs' folder where it is Quillmere's own, the
// logs (this build's and an earlier one's), and the web view's data and
// cache folders (what they hold is then out of others' reach). Never follows a link; anything
// but a regular file or a folder is left alone, as is what cannot be
// changed. Returns the paths it changed.
std::vector<std::string> make_own_files_private(const UserPaths& paths);

// make_own_files_private(user_paths()), printing once what it changed:
// "Made Quillmere's files readable by you alone: {path}, {path}, …".
void tighten_own_files();

}  // namespace quillmere::core
