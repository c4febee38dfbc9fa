/*
 * Builds the help screen for a CLI11 app: HelpFormatter::make_help writes the app description and
 * a usage line, then Commands, Arguments and Options sections. Each section is a list of
 * name/description pairs that append_rows lays out in two aligned columns. Small helpers decide
 * how an option is spelled from how many values it expects, whether it is required, and whether it
 * is the parser's own help or version option.
 */
#include "cli/help_format.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo {

namespace {

// A flag expects no values, so option_names gives it no value placeholder.
bool is_flag(const CLI::Option& opt) { return opt.get_items_expected_max() == 0; }

// Positionals taking more than one value get a trailing "..." in positional_text.
bool is_list(const CLI::Option& opt) { return opt.get_items_expected_max() > 1; }

bool is_builtin(const CLI::App& app, const CLI::Option* opt) {
    return opt == app.get_help_ptr() || opt == app.get_version_ptr();
}

// "<NAME>" for a required positional, "[NAME]" / "[NAME]..." for optional ones.
std::string positional_text(const CLI::Option& opt) {
    const std::string& value_name = opt.get_type_name();
    if (is_list(opt)) {
        return opt.get_required() ? "<" + value_name + ">..." : "[" + value_name + "]...";
    }
    return opt.get_required() ? "<" + value_name + ">" : "[" + value_name + "]";
}

std::string option_names(const CLI::Option& opt) {
    std::string text;
    const auto& shorts = opt.get_snames();
    // Four spaces are as wide as "-x, ", so long names line up whether or not a short name exists:
    // "-o, --out <PATH>" above "    --all".
    text += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
    // Calls front() on the long names, so every non-positional option listed here needs a long
    // name.
    text += "--" + opt.get_lnames().front();
    if (!is_flag(opt)) {
        text += " <" + opt.get_type_name() + ">";
    }
    return text;
}

std::string option_description(const CLI::Option& opt) {
    std::string text = opt.get_description();
    // The default is appended only when the parser holds default text, giving for example "Match
    // threshold [default: 0.8]".
    if (!opt.get_default_str().empty()) {
        if (!text.empty()) {
            text += ' ';
        }
        text += "[default: " + opt.get_default_str() + "]";
    }
    return text;
}

// Two-column rows: left column padded to the widest entry of the section.
void append_rows(std::string& out, std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) {
        return;
    }
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.first.size());
    }
    out += "\n";
    out += title;
    out += ":\n";
    for (const auto& [left, right] : rows) {
        std::string line = "  " + left;
        if (!right.empty()) {
            // The left column is padded to the widest entry plus two spaces: with a widest entry
            // of 5 and left "ab", 5 spaces follow. Rows without a description get no trailing
            // spaces.
            line.append(width - left.size() + 2, ' ');
            line += right;
        }
        out += line + "\n";
    }
}

}  // namespace

std::string usage_line(const CLI::App& app, const std::string& name) {
    std::string line = "Usage: " + name;
    const auto options = app.get_options([](const CLI::Option* opt) { return opt->nonpositional(); });
    if (!options.empty()) {
        line += " [OPTIONS]";
    }
    for (const CLI::Option* opt : options) {
        // Required named options are written out after [OPTIONS], because the usage line would not
        // otherwise show that they are needed.
        if (opt->get_required()) {
            line += " --" + opt->get_lnames().front() + " <" + opt->get_type_name() + ">";
        }
    }
    for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return !o->nonpositional(); })) {
        line += " " + positional_text(*opt);
    }
    if (!app.get_subcommands([](const CLI::App*) { return true; }).empty()) {
        line += " <COMMAND>";
    }
    return line;
}

// The format mode is ignored, so every help request gets the same layout.
std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const {
    std::string out;
    if (!app->get_description().empty()) {
        out += app->get_description() + "\n\n";
    }
    out += usage_line(*app, name) + "\n";

    std::vector<std::pair<std::string, std::string>> commands;
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        commands.emplace_back(sub->get_name(), sub->get_description());
    }
    append_rows(out, "Commands", commands);

    std::vector<std::pair<std::string, std::string>> arguments;
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return !o->nonpositional(); })) {
        arguments.emplace_back(positional_text(*opt), option_description(*opt));
    }
    append_rows(out, "Arguments", arguments);

    // The parser's own -h and -V come last, after the tool's options.
    std::vector<std::pair<std::string, std::string>> options;
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
        if (!is_builtin(*app, opt)) {
            options.emplace_back(option_names(*opt), option_description(*opt));
        }
    }
    for (const CLI::Option* opt : {app->get_help_ptr(), app->get_version_ptr()}) {
        if (opt != nullptr) {
            // Uses the plain description without a default suffix; the pointer is null when the
            // app has no such option.
            options.emplace_back(option_names(*opt), opt->get_description());
        }
    }
    append_rows(out, "Options", options);
    return out;
}

}  // namespace korvo
