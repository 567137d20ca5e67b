#include "launcher/ui/scale.h"

namespace zorv {

float desktopScale() { return 1; }

}  // namespace zorv
