#include "launcher/main.h"

int main(int argc, char** argv) {
  const int status = zorv::launcherMain(argc, argv);
  return status;
}
