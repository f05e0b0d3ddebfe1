#pragma once
// The SQLite stores of the secret vault's database file. Each store opens its own connection
// pool on the file (both tables live in it, the secrets with an index on their zrn, made at
// every open) with SQLite's rollback journal; SQLite's file locking orders the daemon's writer
// and the secret manager's readers. Every value is bound, never spliced into SQL text. Errors are the vault's (secrets/vault); their texts
// hold SQLite's messages and never a stored value.
#include <memory>
#include <string>

#include "logging/logging.h"
#include "secrets/vault/records.h"

namespace fg::secrets::vault {

std::unique_ptr<vault::EdkStore> NewEdkStore(std::string sqliteFilePath);
// log: the debug line of PutSecret (name and version id only).
std::unique_ptr<vault::SecretStore> NewSecretStore(std::string sqliteFilePath, logging::Logger& log);

}  // namespace fg::secrets::vault
