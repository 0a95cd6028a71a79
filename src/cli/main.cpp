#include <iostream>

#include "cli/companion_main.h"
#include "platform/large_buffer_allocation.h"

int main(int argc, char** argv) {
  quillane::setUpAllocatorForDaemon();
  return quillane::runCompanion(argc, argv, std::cout, std::cerr);
}
