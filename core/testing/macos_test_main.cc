// The main of the test programs that check macOS's behaviour (the launch
// agent, the self-removal of an application bundle) on whatever system
// builds them: the program follows macOS's conventions throughout.
#include <gtest/gtest.h>

#include "core/fs/paths.h"
#include "core/fs/platform.h"

int main(int argc, char** argv) {
  quillmere::core::set_desktop_for_testing(quillmere::core::Desktop::kMacOS);
  quillmere::core::set_up_user_paths();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
