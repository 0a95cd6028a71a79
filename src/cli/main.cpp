#include <iostream>

#include "cli/companion_main.h"

int main(int argc, char** argv) { return quillane::runCompanion(argc, argv, std::cout, std::cerr); }
