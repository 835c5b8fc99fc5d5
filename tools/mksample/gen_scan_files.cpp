// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteScanFiles(Sample& /*sample*/) {}

}  // namespace korvel::sample
