// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteEvents(Sample& /*sample*/) {}

}  // namespace korvel::sample
