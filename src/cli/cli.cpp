#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "cli/argument_values.h"
#include "cli/help_format.h"
#include "commands/face_commands.h"
#include "core/text.h"

namespace korvo {

namespace {

static_assert(std::is_same_v<std::size_t, std::uint64_t>, "counts are 64-bit on the platforms the tool supports");

constexpr const char* kProgram = "korvo-face";

// The type an argument is defined with; its value rule and the C++ type it is read back as.
enum class Kind { Path, Text, Count, Unsigned32, Float32, Flag };

// A row leaves out what it does not have: no name (positional), no default, no help text.
struct ArgSpec {
    std::string_view id = {};
    std::string_view name = {};        // "--models"; empty for a positional argument
    std::string_view value_name = {};  // empty for a flag
    Kind kind = Kind::Path;
    bool list = false;                          // any number of values, kept in order
    bool required = false;
    const std::string* default_text = nullptr;  // parsed like a given value when none is given
    std::string_view help = {};
};

// The parser's default texts, made once per process from the defaults of the records' fields and
// reused whenever the definition is built again.
struct DefaultTexts {
    std::string gallery;
    std::string camera;
    std::string threads;
    std::string min_liveness;
    std::string samples;
    std::string timeout_secs;
    std::string confirm;
    std::string cooldown_secs;
    std::string threshold;
    std::string width;
    std::string height;
    std::string fps;
};

DefaultTexts make_default_texts() {
    const Cli cli;
    const CliCommand::Enroll enroll;
    const CliCommand::Identify identify;
    const CameraArgs camera;
    return {
        .gallery = cli.gallery.native(),
        .camera = DEFAULT_CAMERA,
        .threads = default_value_string(cli.threads),
        .min_liveness = default_value_string(cli.min_liveness),
        .samples = default_value_string(enroll.samples),
        .timeout_secs = default_value_string(enroll.timeout_secs),
        .confirm = default_value_string(identify.confirm),
        .cooldown_secs = default_value_string(identify.cooldown_secs),
        .threshold = default_value_string(camera.threshold),
        .width = default_value_string(camera.width),
        .height = default_value_string(camera.height),
        .fps = default_value_string(camera.fps),
    };
}

const DefaultTexts& defaults() {
    static const DefaultTexts texts = make_default_texts();
    return texts;
}

std::vector<ArgSpec> global_args() {
    const DefaultTexts& d = defaults();
    return {
        {.id = "models",
         .name = "--models",
         .value_name = "MODELS",
         .kind = Kind::Path,
         .help = "Directory with yunet.onnx, auraface.onnx and minifasnet_v2.onnx. Default: ./models if it exists "
                 "(dev checkout), else where the selvaran-face-models package installs them"},
        {.id = "gallery",
         .name = "--gallery",
         .value_name = "GALLERY",
         .kind = Kind::Path,
         .default_text = &d.gallery},
        {.id = "threads",
         .name = "--threads",
         .value_name = "THREADS",
         .kind = Kind::Count,
         .default_text = &d.threads,
         .help = "ONNX Runtime intra-op threads per model"},
        {.id = "min_liveness",
         .name = "--min-liveness",
         .value_name = "MIN_LIVENESS",
         .kind = Kind::Float32,
         .default_text = &d.min_liveness,
         .help = "Minimum live probability (MiniFASNet). 0 disables the liveness gate"},
    };
}

std::vector<ArgSpec> camera_args() {
    const DefaultTexts& d = defaults();
    return {
        {.id = "threshold",
         .name = "--threshold",
         .value_name = "THRESHOLD",
         .kind = Kind::Float32,
         .default_text = &d.threshold,
         .help = "Cosine similarity needed to accept a match"},
        {.id = "width",
         .name = "--width",
         .value_name = "WIDTH",
         .kind = Kind::Unsigned32,
         .default_text = &d.width},
        {.id = "height",
         .name = "--height",
         .value_name = "HEIGHT",
         .kind = Kind::Unsigned32,
         .default_text = &d.height},
        {.id = "fps",
         .name = "--fps",
         .value_name = "FPS",
         .kind = Kind::Unsigned32,
         .default_text = &d.fps},
    };
}

struct SubcommandSpec {
    std::string_view name = {};
    std::string_view about = {};
    std::vector<ArgSpec> args = {};
    bool camera = false;  // followed by the CameraArgs options
};

std::vector<SubcommandSpec> subcommand_specs() {
    const DefaultTexts& d = defaults();
    return {
        {.name = "inspect",
         .about = "Run the pipeline on images and print what each stage sees",
         .args = {{.id = "images", .value_name = "IMAGES", .kind = Kind::Path, .list = true},
                  {.id = "save_aligned",
                   .name = "--save-aligned",
                   .value_name = "SAVE_ALIGNED",
                   .kind = Kind::Path,
                   .help = "Write each aligned 112\u00d7112 crop here, to eyeball the alignment"}}},
        {.name = "compare",
         .about = "Cosine similarity between the main faces of two images",
         .args = {{.id = "a", .value_name = "A", .kind = Kind::Path, .required = true},
                  {.id = "b", .value_name = "B", .kind = Kind::Path, .required = true}}},
        {.name = "enroll",
         .about = "Enroll a user from a camera/video (`--source`) or from images (`--image`)",
         .args = {{.id = "user", .name = "--user", .value_name = "USER", .kind = Kind::Text, .required = true},
                  {.id = "source", .name = "--source", .value_name = "SOURCE", .kind = Kind::Text},
                  {.id = "images", .name = "--image", .value_name = "IMAGES", .kind = Kind::Path, .list = true},
                  {.id = "samples",
                   .name = "--samples",
                   .value_name = "SAMPLES",
                   .kind = Kind::Count,
                   .default_text = &d.samples,
                   .help = "Templates to keep"},
                  {.id = "timeout_secs",
                   .name = "--timeout-secs",
                   .value_name = "TIMEOUT_SECS",
                   .kind = Kind::Count,
                   .default_text = &d.timeout_secs},
                  {.id = "force",
                   .name = "--force",
                   .kind = Kind::Flag,
                   .help = "Enroll even if the face already matches another user"}},
         .camera = true},
        {.name = "identify",
         .about = "Identify faces from a camera/video, printing one JSON line per event",
         .args = {{.id = "source",
                   .name = "--source",
                   .value_name = "SOURCE",
                   .kind = Kind::Text,
                   .default_text = &d.camera},
                  {.id = "confirm",
                   .name = "--confirm",
                   .value_name = "CONFIRM",
                   .kind = Kind::Unsigned32,
                   .default_text = &d.confirm,
                   .help = "Consecutive frames that must agree before a match is reported"},
                  {.id = "cooldown_secs",
                   .name = "--cooldown-secs",
                   .value_name = "COOLDOWN_SECS",
                   .kind = Kind::Count,
                   .default_text = &d.cooldown_secs,
                   .help = "Seconds before the same user is reported again"},
                  {.id = "verbose",
                   .name = "--verbose",
                   .kind = Kind::Flag,
                   .help = "Print every analysed frame, not only identifications"}},
         .camera = true},
        {.name = "list", .about = "List enrolled users"},
        {.name = "remove",
         .about = "Delete a user's templates (the right-to-erasure path)",
         .args = {{.id = "user", .value_name = "USER", .kind = Kind::Text, .required = true}}},
    };
}

// A usage error found outside CLI11 (value rules, repeats, a missing value).
struct UsageError {
    std::string message;
};

// The command definition with the argument tables it was built from, so that reading back and
// the checks that CLI11 does not make can look each argument up by its id.
struct Definition {
    std::unique_ptr<CLI::App> app;
    std::vector<ArgSpec> globals;
    std::vector<SubcommandSpec> subcommands;
    CLI::Option* help_topic = nullptr;  // the positional of the `help` subcommand
};

void add_arg(CLI::App& app, const ArgSpec& spec) {
    if (spec.kind == Kind::Flag) {
        // Every occurrence is recorded so that a repeated flag can be refused.
        app.add_flag(std::string(spec.name))
            ->description(std::string(spec.help))
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        return;
    }
    const std::string name = spec.name.empty() ? std::string(spec.value_name) : std::string(spec.name);
    CLI::Option* opt = app.add_option(name)->description(std::string(spec.help));
    opt->type_name(std::string(spec.value_name));
    // A value is taken whole: no "[a,b]" list syntax and no delimiter splitting. The positional
    // list needs allow_extra_args to take more than one argument; its values are read from the
    // raw arguments instead (prepare_arguments).
    const bool positional_list = spec.list && spec.name.empty();
    opt->expected(positional_list ? 0 : 1, positional_list ? CLI::detail::expected_max_vector_size : 1);
    opt->allow_extra_args(positional_list);
    opt->delimiter('\0');
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (spec.required) {
        opt->required();
    }
    if (spec.default_text != nullptr) {
        opt->default_str(*spec.default_text);
    }
}

void build_camera_args(CLI::App& sub) {
    for (const ArgSpec& spec : camera_args()) {
        add_arg(sub, spec);
    }
}

void build_subcommands(CLI::App& app, const Definition& def) {
    for (const SubcommandSpec& spec : def.subcommands) {
        CLI::App* sub = app.add_subcommand(std::string(spec.name), std::string(spec.about));
        for (const ArgSpec& arg : spec.args) {
            add_arg(*sub, arg);
        }
        if (spec.camera) {
            build_camera_args(*sub);
        }
        // Global options: accepted after the subcommand name too, and shown in its help.
        for (const ArgSpec& arg : def.globals) {
            add_arg(*sub, arg);
        }
    }
}

Definition build_cli() {
    Definition def;
    def.globals = global_args();
    def.subcommands = subcommand_specs();

    def.app = std::make_unique<CLI::App>("Webcam face recognition prototype", kProgram);
    CLI::App& app = *def.app;
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "Print help");
    for (const ArgSpec& arg : def.globals) {
        add_arg(app, arg);
    }
    build_subcommands(app, def);
    CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    def.help_topic = help->add_option("COMMAND")->description("Print help for the subcommand")->type_name("COMMAND");
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", std::string(kProgram) + " 0.1.0", "Print version");
    return def;
}

// The arguments a subcommand reads back: its own, then CameraArgs for enroll and identify.
std::vector<ArgSpec> readable_args(const SubcommandSpec& spec) {
    std::vector<ArgSpec> args = spec.args;
    if (spec.camera) {
        for (const ArgSpec& arg : camera_args()) {
            args.push_back(arg);
        }
    }
    return args;
}

const SubcommandSpec* find_subcommand(const Definition& def, std::string_view name) {
    for (const SubcommandSpec& spec : def.subcommands) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

const ArgSpec* find_by_name(std::span<const ArgSpec> args, std::string_view name) {
    for (const ArgSpec& spec : args) {
        if (!spec.name.empty() && spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

std::string display(std::string_view arg) { return "'" + utf8_lossy(arg) + "'"; }

std::string option_label(const ArgSpec& spec) {
    if (spec.name.empty()) {
        return "<" + std::string(spec.value_name) + ">";
    }
    if (spec.kind == Kind::Flag) {
        return std::string(spec.name);
    }
    return std::string(spec.name) + " <" + std::string(spec.value_name) + ">";
}

// What the first pass over the raw arguments found, and where it stands.
struct Prepared {
    std::vector<std::string> args;             // handed to CLI11
    const SubcommandSpec* command = nullptr;   // the subcommand named, once it is seen
    std::vector<std::string> positionals;      // the subcommand's positional arguments, in order
    std::vector<ArgSpec> command_args;         // what the named subcommand reads back
    bool in_help = false;                      // after "help" every argument is CLI11's

    bool at_top() const { return command == nullptr && !in_help; }
};

bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg.front() == '-'; }

UsageError unknown_option(std::string_view name) {
    return UsageError{"unexpected argument " + display(name) + " found"};
}

// The arguments after "--" are values, never options.
void take_after_marker(std::span<const std::string> marker_and_rest, Prepared& prepared) {
    const bool takes_list = std::any_of(prepared.command_args.begin(), prepared.command_args.end(),
                                        [](const ArgSpec& a) { return a.list && a.name.empty(); });
    if (takes_list) {
        // CLI11 hands "--" back to the top level when no positional still needs a value; the
        // list's values are read from `positionals` anyway.
        prepared.positionals.insert(prepared.positionals.end(), marker_and_rest.begin() + 1, marker_and_rest.end());
    } else {
        prepared.args.insert(prepared.args.end(), marker_and_rest.begin(), marker_and_rest.end());
    }
}

// An argument that is not an option: the subcommand's name at the top level, else a positional.
void take_word(const Definition& def, const std::string& arg, Prepared& prepared) {
    if (prepared.at_top()) {
        prepared.command = find_subcommand(def, arg);
        prepared.in_help = arg == "help";
        if (prepared.command != nullptr) {
            prepared.command_args = readable_args(*prepared.command);
        } else if (!prepared.in_help) {
            throw UsageError{"unrecognized subcommand " + display(arg)};
        }
    } else {
        prepared.positionals.push_back(arg);
    }
    prepared.args.push_back(arg);
}

void take_short_option(const std::string& arg, Prepared& prepared) {
    // No option name starts with a digit. CLI11 would take "-5" or "-5.jpg" for a negative number
    // and hand it to a positional, where `positionals` never sees it.
    if (arg[1] >= '0' && arg[1] <= '9') {
        throw unknown_option(arg);
    }
    // The parser's own -h and -V; CLI11 reports any other.
    prepared.args.push_back(arg);
}

// "--name", "--name=value" or "--name" and the next argument as its value. Returns whether the
// next argument was taken.
bool take_long_option(const Definition& def, const std::string& arg, const std::string* next, Prepared& prepared) {
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const ArgSpec* spec = find_by_name(def.globals, name);
    if (spec == nullptr) {
        spec = find_by_name(prepared.command_args, name);
    }
    const bool builtin = name == "--help" || (prepared.at_top() && name == "--version");
    if (spec == nullptr && !builtin) {
        throw unknown_option(name);
    }
    if (builtin || spec->kind == Kind::Flag) {
        if (eq != std::string::npos) {
            throw UsageError{"unexpected value " + display(arg.substr(eq + 1)) + " for " + display(name) + " found"};
        }
        prepared.args.push_back(arg);
        return false;
    }
    prepared.args.push_back(name);
    if (eq != std::string::npos) {
        prepared.args.push_back(arg.substr(eq + 1));
        return false;
    }
    if (next == nullptr || looks_like_option(*next)) {
        throw UsageError{"a value is required for " + display(option_label(*spec)) + " but none was supplied"};
    }
    prepared.args.push_back(*next);
    return true;
}

// The rules CLI11 does not enforce itself, applied to the raw argument vector: a value that starts
// with a hyphen is taken only in the joined form, a flag takes no value, "--name=" hands over an
// empty value instead of taking the next argument, and unknown names are reported as such. The
// positionals are collected here because CLI11 would split a "[a,b]" list argument.
// Throws UsageError; `prepared.command` tells the caller which usage line to show.
void prepare_arguments(const Definition& def, const std::vector<std::string>& args, Prepared& prepared) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (prepared.in_help) {
            prepared.args.push_back(arg);
        } else if (arg == "--") {
            take_after_marker(std::span(args).subspan(i), prepared);
            return;
        } else if (!looks_like_option(arg)) {
            take_word(def, arg, prepared);
        } else if (!arg.starts_with("--")) {
            take_short_option(arg, prepared);
        } else if (take_long_option(def, arg, i + 1 < args.size() ? &args[i + 1] : nullptr, prepared)) {
            ++i;
        }
    }
}

// The arguments of one parsed command level and the table they were defined from.
struct Matches {
    const CLI::App* app = nullptr;
    std::vector<ArgSpec> specs;

    const ArgSpec& spec(std::string_view id) const {
        for (const ArgSpec& s : specs) {
            if (s.id == id) {
                return s;
            }
        }
        std::fprintf(stderr, "%s: internal error: no argument `%.*s` is defined here\n", kProgram,
                     static_cast<int>(id.size()), id.data());
        std::abort();
    }

    const CLI::Option& option(const ArgSpec& s) const {
        const std::string name = s.name.empty() ? std::string(s.value_name) : std::string(s.name);
        return *app->get_option(name);
    }

    // The values given on the command line, in order.
    const std::vector<std::string>& given(std::string_view id) const { return option(spec(id)).results(); }
};

void check_occurrences(const Matches& m) {
    for (const ArgSpec& s : m.specs) {
        if (!s.list && m.option(s).count() > 1) {
            throw UsageError{"the argument " + display(option_label(s)) + " cannot be used multiple times"};
        }
    }
}

[[noreturn]] void wrong_type(const ArgSpec& spec, std::string_view wanted) {
    std::fprintf(stderr, "%s: internal error: argument `%.*s` read as %.*s, which is not the type it was defined with\n",
                 kProgram, static_cast<int>(spec.id.size()), spec.id.data(), static_cast<int>(wanted.size()),
                 wanted.data());
    std::abort();
}

UsageError invalid_value(const ArgSpec& spec, const std::string& text, std::string_view rule) {
    return UsageError{"invalid value " + display(text) + " for " + display(option_label(spec)) + ": " +
                      std::string(rule)};
}

// One value converted with the rule of the argument's type; T must be that type.
template <typename T>
T convert(const ArgSpec& spec, const std::string& text) {
    if constexpr (std::is_same_v<T, std::filesystem::path>) {
        if (spec.kind != Kind::Path) {
            wrong_type(spec, "a path");
        }
        if (text.empty()) {
            throw invalid_value(spec, text, "a path must not be empty");
        }
        return std::filesystem::path(text);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (spec.kind != Kind::Text) {
            wrong_type(spec, "text");
        }
        if (!is_valid_utf8(text)) {
            throw invalid_value(spec, text, "invalid UTF-8");
        }
        return text;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (spec.kind != Kind::Count) {
            wrong_type(spec, "an unsigned 64-bit integer");
        }
        if (const auto v = parse_unsigned_64(text)) {
            return *v;
        }
        throw invalid_value(spec, text, "expected decimal digits for a number from 0 to 18446744073709551615");
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        if (spec.kind != Kind::Unsigned32) {
            wrong_type(spec, "an unsigned 32-bit integer");
        }
        if (const auto v = parse_unsigned_32(text)) {
            return *v;
        }
        throw invalid_value(spec, text, "expected a whole number from 0 to 4294967295");
    } else if constexpr (std::is_same_v<T, float>) {
        if (spec.kind != Kind::Float32) {
            wrong_type(spec, "a 32-bit float");
        }
        if (const auto v = parse_float_32(text)) {
            return *v;
        }
        throw invalid_value(spec, text, "expected a decimal number, inf or nan");
    } else {
        static_assert(sizeof(T) == 0, "no value rule for this type");
    }
}

// An optional field: absent when the option was not given.
template <typename T>
std::optional<T> optional_arg(const Matches& m, std::string_view id) {
    const ArgSpec& spec = m.spec(id);
    const auto& values = m.given(id);
    if (values.empty()) {
        return std::nullopt;
    }
    return convert<T>(spec, values.front());
}

// A field that always has a value: the given one, else the default text parsed like a given value.
template <typename T>
T given_or_parsed_default(const Matches& m, std::string_view id) {
    const ArgSpec& spec = m.spec(id);
    if constexpr (std::is_same_v<T, bool>) {
        if (spec.kind != Kind::Flag) {
            wrong_type(spec, "a flag");
        }
        return m.option(spec).count() > 0;
    } else {
        const auto& values = m.given(id);
        if (!values.empty()) {
            return convert<T>(spec, values.front());
        }
        if (spec.default_text == nullptr) {
            throw UsageError{"the following required argument was not provided: " + std::string(id)};
        }
        return convert<T>(spec, *spec.default_text);
    }
}

// A global field: the value given after the subcommand name wins over one given before it.
template <typename T>
T global_arg(const Matches& top, const Matches& sub, std::string_view id) {
    return sub.given(id).empty() ? given_or_parsed_default<T>(top, id) : given_or_parsed_default<T>(sub, id);
}

template <typename T>
std::optional<T> optional_global_arg(const Matches& top, const Matches& sub, std::string_view id) {
    return sub.given(id).empty() ? optional_arg<T>(top, id) : optional_arg<T>(sub, id);
}

// The image list of inspect (its positionals) or of enroll (one --image each).
std::vector<std::filesystem::path> take_images(const Matches& m, const std::vector<std::string>& values) {
    const ArgSpec& spec = m.spec("images");
    std::vector<std::filesystem::path> images;
    for (const std::string& value : values) {
        images.push_back(convert<std::filesystem::path>(spec, value));
    }
    return images;
}

// The user id that enroll stores. A control character would break the list line of the record
// and could pass for a log line of its own, so it is refused before the gallery is read. remove
// takes any id, so that such a record from a hand-edited file can still be erased.
std::string enrolled_user_id(const Matches& m) {
    std::string user = given_or_parsed_default<std::string>(m, "user");
    if (has_control_character(user)) {
        throw invalid_value(m.spec("user"), escape_control_characters(user),
                            "a user id must not contain control characters");
    }
    return user;
}

CameraArgs camera_args_from_matches(const Matches& m) {
    CameraArgs camera;
    camera.threshold = given_or_parsed_default<float>(m, "threshold");
    camera.width = given_or_parsed_default<std::uint32_t>(m, "width");
    camera.height = given_or_parsed_default<std::uint32_t>(m, "height");
    camera.fps = given_or_parsed_default<std::uint32_t>(m, "fps");
    return camera;
}

CliCommand command_from_matches(std::string_view name, const Matches& m, const std::vector<std::string>& positionals) {
    if (name == "inspect") {
        CliCommand::Inspect c;
        c.images = take_images(m, positionals);
        c.save_aligned = optional_arg<std::filesystem::path>(m, "save_aligned");
        return {std::move(c)};
    }
    if (name == "compare") {
        CliCommand::Compare c;
        c.a = given_or_parsed_default<std::filesystem::path>(m, "a");
        c.b = given_or_parsed_default<std::filesystem::path>(m, "b");
        return {std::move(c)};
    }
    if (name == "enroll") {
        CliCommand::Enroll c;
        c.user = enrolled_user_id(m);
        c.source = optional_arg<std::string>(m, "source");
        c.images = take_images(m, m.given("images"));
        c.samples = given_or_parsed_default<std::uint64_t>(m, "samples");
        c.timeout_secs = given_or_parsed_default<std::uint64_t>(m, "timeout_secs");
        c.force = given_or_parsed_default<bool>(m, "force");
        c.camera = camera_args_from_matches(m);
        return {std::move(c)};
    }
    if (name == "identify") {
        CliCommand::Identify c;
        c.source = given_or_parsed_default<std::string>(m, "source");
        c.confirm = given_or_parsed_default<std::uint32_t>(m, "confirm");
        c.cooldown_secs = given_or_parsed_default<std::uint64_t>(m, "cooldown_secs");
        c.verbose = given_or_parsed_default<bool>(m, "verbose");
        c.camera = camera_args_from_matches(m);
        return {std::move(c)};
    }
    if (name == "list") {
        return {CliCommand::List{}};
    }
    CliCommand::Remove c;
    c.user = given_or_parsed_default<std::string>(m, "user");
    return {std::move(c)};
}

std::string usage_error_text(const std::string& message, const CLI::App& app, const std::string& path) {
    return std::string(kProgram) + ": " + message + "\n\n" + usage_line(app, path) +
           "\n\nFor more information, try '--help'.\n";
}

}  // namespace

std::string default_value_string(std::uint64_t value) { return std::to_string(value); }

std::string default_value_string(std::uint32_t value) { return std::to_string(value); }

std::string default_value_string(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
    Definition def = build_cli();
    CLI::App& app = *def.app;
    if (args.size() <= 1) {
        return CliExit{2, "", app.help()};
    }

    Prepared prepared;
    // The usage line shown with an error: the subcommand's once its name has been read.
    const auto usage_error = [&](const std::string& message) {
        if (prepared.command == nullptr) {
            return CliExit{2, "", usage_error_text(message, app, kProgram)};
        }
        const std::string name(prepared.command->name);
        return CliExit{2, "", usage_error_text(message, *app.get_subcommand(name), std::string(kProgram) + " " + name)};
    };
    try {
        prepare_arguments(def, args, prepared);
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(prepared.args.rbegin(), prepared.args.rend());
        app.parse(reversed);

        const CLI::App* help = app.get_subcommand("help");
        if (help->parsed()) {
            if (def.help_topic->count() == 0) {
                return CliExit{0, app.get_formatter()->make_help(&app, kProgram, CLI::AppFormatMode::Normal), ""};
            }
            const std::string& topic = def.help_topic->results().front();
            const auto found = app.get_subcommands([&](const CLI::App* a) { return a->get_name() == topic; });
            if (found.empty()) {
                throw UsageError{"unrecognized subcommand " + display(topic)};
            }
            const std::string path = std::string(kProgram) + " " + topic;
            return CliExit{0, found.front()->get_formatter()->make_help(found.front(), path, CLI::AppFormatMode::Normal), ""};
        }

        const Matches top{&app, def.globals};
        check_occurrences(top);
        const std::string name = app.get_subcommands().front()->get_name();
        const SubcommandSpec& spec = *find_subcommand(def, name);
        const Matches sub{app.get_subcommand(name), readable_args(spec)};
        const Matches sub_globals{sub.app, def.globals};
        check_occurrences(sub);
        check_occurrences(sub_globals);

        Cli cli;
        cli.models = optional_global_arg<std::filesystem::path>(top, sub_globals, "models");
        cli.gallery = global_arg<std::filesystem::path>(top, sub_globals, "gallery");
        cli.threads = global_arg<std::uint64_t>(top, sub_globals, "threads");
        cli.min_liveness = global_arg<float>(top, sub_globals, "min_liveness");
        cli.command = command_from_matches(name, sub, prepared.positionals);
        return cli;
    } catch (const CLI::CallForHelp&) {
        return CliExit{0, app.help(), ""};
    } catch (const CLI::CallForAllHelp&) {
        return CliExit{0, app.help("", CLI::AppFormatMode::All), ""};
    } catch (const CLI::CallForVersion& version) {
        return CliExit{0, std::string(version.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    } catch (const UsageError& e) {
        return usage_error(e.message);
    }
}

}  // namespace korvo
