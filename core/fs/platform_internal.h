// Between the shared POSIX part of the platform layer and its macOS or Linux
// part; nothing outside the platform files includes this.
#pragma once

#include <string>

#include "core/fs/platform.h"

namespace quillmere::core::platform_internal {

// The system's own idea of the running executable's path ("" when unknown).
std::string system_executable_path();

// Called once by set_up_executable with the path it settled on, for whatever
// the system needs to follow the executable later.
void remember_executable(const std::string& path);

// The desktop of the system the program was built for.
Desktop native_desktop();

// fsync, tried again when a signal interrupts it. False with *error on failure.
bool plain_fsync(int fd, std::string* error);

}  // namespace quillmere::core::platform_internal
