// earshot's entry.
#include "earshot/linux/entry.h"

// Runs the tool with the opened backend undecorated and modules from the bundle.
int main(int argc, char** argv) {
  return earshot::linux_backend::runEarshot(argc, argv);
}
