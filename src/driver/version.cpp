/*
 * Gathers build-time constants, the chain's revisions and the SHA-512 engine picked at run time
 * into finished text lines; printing is left to the caller.
 */
#include "driver/version.h"

#include "driver/product.h"
#include "hash/sha512.h"

#ifndef KORVEL_SOURCE_COMMIT
// A build that defines this itself must give a quoted string, since SourceCommit returns it as is.
#define KORVEL_SOURCE_COMMIT "unknown"
#endif

namespace korvel {
namespace {

const char* EngineName(Sha512Engine engine) {
  switch (engine) {
    case Sha512Engine::Portable: return "portable 64-bit code";
    case Sha512Engine::Avx2: return "AVX2";
    case Sha512Engine::Avx512: return "AVX-512";
  }
  return "unknown";
}

}  // namespace

const char* SourceCommit() { return KORVEL_SOURCE_COMMIT; }

std::vector<std::string> VersionLines(const Chain& chain) {
  std::string from;
  // Revisions 1 and 2 give "1, 2"; an empty chain leaves the text empty.
  for (const Stage& stage : chain) from += (from.empty() ? "" : ", ") + stage.revision;
  // Called ahead of the list so that the engine is settled before its name is read.
  const int lanes = Sha512LaneCount();  // chooses the engine on first use
  return {
      kProductName,
      std::string("Converts data revisions: ") + from,
      std::string("Writes data revision   : ") + LatestRevision,
      std::string("Built from source      : ") + SourceCommit(),
      std::string("SHA-512 engine         : ") + EngineName(Sha512ActiveEngine()) + " (" + std::to_string(lanes) +
          (lanes == 1 ? " lane" : " lanes") + ")",
  };
}

}  // namespace korvel
