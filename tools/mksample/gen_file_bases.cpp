// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteFileBases(Sample& /*sample*/) {}

}  // namespace korvel::sample
