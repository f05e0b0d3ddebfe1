#pragma once
// Libraries bound at run time: opened local to their users (their names stay out of the
// process's global scope) and never closed, since what they hand out lives as long as the
// process. Used for the heavy libraries a program only sometimes needs.
#include "commons/error.h"

namespace fg::commons {

// "cannot load <library>: <why>".
Result<void*> OpenLibrary(const char* library);
// "<library> lacks <name>: <why>".
Result<void*> LibrarySymbol(void* lib, const char* library, const char* name);

// Sets fn to the symbol's address.
template <typename Fn>
Status BindSymbol(void* lib, const char* library, const char* name, Fn& fn) {
  auto sym = LibrarySymbol(lib, library, name);
  if (!sym) return Fail(sym.error());
  fn = reinterpret_cast<Fn>(*sym);
  return Ok();
}

}  // namespace fg::commons
