#pragma once
// The daemon's work when its first argument is "containerInit".

namespace fg::worker {

// Hands over to the container runtime's initialisation, which replaces the process with the
// function on success. A failure is logged at FATAL, which ends the process with status 1.
[[noreturn]] void InitContainer();

}  // namespace fg::worker
