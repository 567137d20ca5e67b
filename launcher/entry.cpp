#include "launcher/main.h"
#include "launcher/ui/shell.h"

int main(int argc, char** argv) {
  zorv::windowFace = zorv::ui::runWindow;
  const int status = zorv::launcherMain(argc, argv);
  return status;
}
