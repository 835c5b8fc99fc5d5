// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteFileLists(Sample& /*sample*/) {}

}  // namespace korvel::sample
