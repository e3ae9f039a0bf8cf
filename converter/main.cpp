#include "converter/driver.h"

int main(int argc, char* argv[]) {
  return RunQuelbex(argc, argv);
}
