#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace korvo {

// Help pages in the usual layout of subcommand tools: about, usage line, then Commands, Arguments
// and Options in definition order, each option with its value name and "[default: …]".
class HelpFormatter final : public CLI::FormatterBase {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
};

// "Usage: korvo-face enroll [OPTIONS] --user <USER>", the line shown with help and usage errors.
std::string usage_line(const CLI::App& app, const std::string& name);

}  // namespace korvo
