// Not written yet.
#include "sample.h"

namespace korvel::sample {

void WriteThemes(Sample& /*sample*/) {}

}  // namespace korvel::sample
