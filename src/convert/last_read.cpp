// Not built yet: the stage that calls this is marked as unavailable in the chain.
#include "convert/conversions.h"

namespace korvel {

void ConvertLastReadPointers() {}

}  // namespace korvel
