// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteGroups(Sample& /*sample*/) {}

}  // namespace korvel::sample
