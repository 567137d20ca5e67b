#include "launcher/focus.h"

namespace zorv {

// The launcher's window does not exist in this build, so there is never one to raise.
bool focusOtherInstance() { return false; }

}  // namespace zorv
