#pragma once
// Package-private: the component's one connection to the daemon. The work loop and every part of
// the component that invokes share it (the daemon serves the requests of a connection
// concurrently and pairs replies by request id), so a component process holds one connection
// and the one reader task the connection needs.
#include <memory>

#include "commons/error.h"
#include "ipcclient/client.h"

namespace fg::componentruntime {

// A new connection from the environment: the worker token and IPC_SOCK_FILE. The errors are the
// environment's or the connection's, unchanged.
Result<std::shared_ptr<ipcclient::Client>> OpenConnectionFromEnv();

// The process's component connection: opened from the environment by the first call that
// succeeds, then the same one until the process ends (a failure is not kept: the next call
// tries again).
Result<std::shared_ptr<ipcclient::Client>> ComponentConnection();

}  // namespace fg::componentruntime
