// src/common/args.h
#pragma once

#include <string>
#include <vector>

namespace common {

// The program's arguments after its name, as UTF-8. Windows hands argv over in the ANSI code
// page, which cannot hold most of the world's text: there they are read again as UTF-16.
std::vector<std::string> programArguments(int argc, char** argv);

// Console output in UTF-8 where the console has a code page of its own (Windows).
void useUTF8Console();

}  // namespace common
