// libsodium's one-time start, shared by this folder's files (internal to brennix/kit).
#pragma once

#include <sodium.h>

#include <cstdlib>

// Starts libsodium once for the process; any thread, any number of times (sodium_init is safe
// to repeat and to race). It fails only without a usable random source, which verifying and
// hashing never use, but its functions are documented as undefined before it: stop loudly.
inline void SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}
