// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteLastReadFiles(Sample& /*sample*/) {}

}  // namespace korvel::sample
