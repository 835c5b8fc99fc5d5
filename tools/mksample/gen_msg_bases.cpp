// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteMsgBases(Sample& /*sample*/) {}

}  // namespace korvel::sample
