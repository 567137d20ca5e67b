/*
 * Copies argv's argc strings unchanged, leaving out its closing null pointer.
 */
#include "launcher/os/args.h"

namespace zorv {

std::vector<std::string> programArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace zorv
