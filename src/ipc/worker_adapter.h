#pragma once
// The daemon's own parts as the IPC service takes them: the worker manager under the faces its
// work manager, authorizers, socket server and health route use it by, and the whole service
// assembled from the worker manager, the registry, the work monitor and the deployed group.
#include <functional>
#include <memory>

#include "commons/error.h"
#include "ipc/service.h"

namespace fg::registry {
class Registry;
}
namespace fg::group::model {
struct GroupConfig;
}

namespace fg::ipc {

// The worker table as the work manager drives it.
std::shared_ptr<WorkerManager> NewWorkerManager(std::shared_ptr<worker::WorkerManager> workerManager);

// Token lookups for the authorizers and the socket server: IsAuthenticated as the table answers
// it, LookupWorker from the worker's function configuration.
std::shared_ptr<WorkerTokenTable> NewWorkerTokenTable(std::shared_ptr<worker::WorkerManager> workerManager);

// Listings for the health route, each worker in its JSON form: function, id, the pid its process
// gives (-1 before it started) and state word.
std::shared_ptr<WorkerListing> NewWorkerListing(std::shared_ptr<worker::WorkerManager> workerManager);

// Everything NewService needs, from the daemon's parts. The credential and remote-crypto
// handlers are left empty (see ServiceDeps) for the caller to fill in when it has them.
ServiceDeps NewServiceDeps(std::shared_ptr<worker::WorkerManager> workerManager,
                           std::shared_ptr<const registry::Registry> registry, std::shared_ptr<Monitor> monitor,
                           const group::model::GroupConfig& groupConfig, std::function<void(const Error&)> lifecycleStop);

// NewService over NewServiceDeps of the same parts. Fails only when the group's subscriptions
// cannot be made into a route table ("Fail to create function handler: Failed to create route
// table, <cause>").
Result<std::unique_ptr<Service>> NewService(std::shared_ptr<worker::WorkerManager> workerManager,
                                            std::shared_ptr<const registry::Registry> registry,
                                            std::shared_ptr<Monitor> monitor,
                                            const group::model::GroupConfig& groupConfig,
                                            std::function<void(const Error&)> lifecycleStop, ServiceSettings settings);

}  // namespace fg::ipc
