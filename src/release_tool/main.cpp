// korvex-release: the publisher's tool. See release_tool/command_line.h.
#include <iostream>
#include <string>
#include <vector>

#include "base/args.h"
#include "release_tool/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = korvex::ProgramArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return korvex::release_tool::RunReleaseTool(args, std::cout, std::cerr);
}
