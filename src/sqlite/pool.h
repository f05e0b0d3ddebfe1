#pragma once
// Connections to one database file for a store used from several threads. Each Acquire lends
// one connection to the caller alone until its Lease goes, so statements and transactions of
// different threads never mix on a connection. A connection is opened whenever none is idle
// (a caller never waits for another's lease), and up to maxIdle of them are kept for reuse.
#include <cstddef>
#include <memory>
#include <string>

#include "commons/error.h"
#include "sqlite/sqlite.h"

namespace fg::sqlite {

class Pool {
 public:
  // Opens the first connection at once, so a file that cannot be opened fails here.
  static Result<Pool> Open(std::string path, OpenOptions options, size_t maxIdle = 4);

  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Gives the connection back: a transaction left open on it is rolled back first, and a
    // connection that cannot be cleaned so is closed instead.
    ~Lease();

    Database& operator*() { return db_; }
    Database* operator->() { return &db_; }

   private:
    friend class Pool;
    struct State;
    Lease(std::shared_ptr<State> pool, Database db) : pool_(std::move(pool)), db_(std::move(db)) {}
    void giveBack();
    std::shared_ptr<State> pool_;
    Database db_;
  };

  // A connection for the caller alone. After Close it fails with a plain error (not an SQLite
  // one): "sqlite: database is closed".
  Result<Lease> Acquire();
  // Closes the idle connections at once and those lent out when they come back.
  void Close();

 private:
  explicit Pool(std::shared_ptr<Lease::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Lease::State> state_;
};

}  // namespace fg::sqlite
