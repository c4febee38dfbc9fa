#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "commands/command_args.h"

namespace korvo {

// How a command line ends when it yields no Cli: help or version text for standard output with
// status 0, or a usage error (or the help for a call without arguments) for standard error with
// status 2.
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

// Parses the argument vector (args[0] is the program's own path).
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// The text the parser is given for a typed default: plain decimal for integers, the shortest text
// that reads back as the same value for a 32-bit float ("0.8").
std::string default_value_string(std::uint64_t value);
std::string default_value_string(std::uint32_t value);
std::string default_value_string(float value);

}  // namespace korvo
