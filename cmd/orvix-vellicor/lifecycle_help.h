// The long helps of the root and of the lifecycle commands (Markdown templates in which
// "{{.Command}}" stands for the command's path).
#pragma once

#include <string>

namespace vellicor::cmd {

// The product name and version, then what the program is for; assembled at start.
std::string RootHelp();
std::string RunHelp();
std::string WrunHelp();
std::string RegisterHelp();
std::string UnregisterHelp();

}  // namespace vellicor::cmd
