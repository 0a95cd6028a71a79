#pragma once
#include <ostream>

namespace quillane {

// The whole program: start-up over the user's home folder, then the command word. Returns the
// exit status; an error that escapes start-up or a word is written to `err` and gives 1.
int runCompanion(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace quillane
