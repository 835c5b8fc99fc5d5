// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteUsers(Sample& /*sample*/) {}

}  // namespace korvel::sample
