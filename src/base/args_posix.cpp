/*
 * Copies the argc entries of argv unconverted into strings the caller owns.
 */
#include "base/args.h"

namespace korvex {

std::vector<std::string> ProgramArguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace korvex
