// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteServers(Sample& /*sample*/) {}

}  // namespace korvel::sample
