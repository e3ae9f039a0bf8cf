#include "converter/quelbex_cli.h"
#include "platform/process.h"

int main(int argc, char* argv[]) {
  platform::PrepareProcess();
  if (argc == 3) platform::CleanUpOnInterrupt("quelbex", argv[2]);
  return RunQuelbex(argc, argv);
}
