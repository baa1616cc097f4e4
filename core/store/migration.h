// The one-time move of the state folder on Linux, from where earlier builds
// kept it (~/Library/Application Support/Quillmere) to the XDG data folder.
#pragma once

namespace quillmere::core {

// When the old state folder exists and the new one (UserPaths::support_dir)
// does not, renames the old one into its place in one step, never over an
// existing folder and never by copying, and prints "Moved the state folder
// from {old} to {new}.". With both there, prints "Left the old state folder
// {old} as it is: {new} exists already."; a failure prints "Failed to move
// the state folder from {old} to {new}: {error}" and leaves it in place.
// Without an old folder (and always on macOS) it does nothing and prints
// nothing.
void move_old_state_folder();

}  // namespace quillmere::core
