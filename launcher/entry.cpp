#include <string>
#include <vector>

#include "launcher/base/jitter.h"
#include "launcher/main.h"
#include "launcher/os/args.h"
#include "launcher/ui/shell.h"

int main(int argc, char** argv) {
  zorv::windowFace = zorv::ui::runWindow;
  // Retries and re-checks are spread at random, so that a fleet does not act in step.
  zorv::enableJitter();
  // launcherMain takes the C form; the strings outlive it.
  std::vector<std::string> args = zorv::programArgs(argc, argv);
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const int status = zorv::launcherMain(static_cast<int>(args.size()), pointers.data());
  return status;
}
