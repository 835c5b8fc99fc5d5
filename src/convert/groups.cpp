// Not built yet: the stage that calls this is marked as unavailable in the chain.
#include "convert/conversions.h"

namespace korvel {

void ConvertGroups() {}
void ConvertGroupFile(const std::string& /*fileName*/) {}

}  // namespace korvel
