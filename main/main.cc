// quillmere: the window, or with "--background" the scheduler loop.
#include "core/base/output.h"
#include "core/fs/platform.h"
#include "main/program.h"
#include "main/window.h"

int main(int argc, char** argv) {
  quillmere::core::init_output();
  if (argc > 0 && argv[0] != nullptr) quillmere::core::set_up_executable(argv[0]);
  return quillmere::run_program(argc, argv, quillmere::run_main_window);
}
