/*
 * Tests parse_cli in process: each argument vector gets the program name put in front and comes
 * back either as a Cli or as a CliExit with a status and the text for each stream. Accepted parses
 * are compared through describe, which turns every field into text with floats in hexadecimal, so
 * a mismatch shows the whole structure and any bit difference. Refusals must give status 2, an
 * empty standard output and a message fragment with a usage line on standard error, while help and
 * version give status 0 with their text on standard output. expect_cli and expect_exit report the
 * other outcome as a failure and return a default value so the loops go on.
 */
#include "cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace korvo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// parse_cli expects the program name first, as in a real argument vector.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "korvo-face");
    return parse_cli(args);
}

// %a prints the exact binary value, e.g. 0.25f becomes "0x1p-2", so two floats print alike only
// when their bits agree apart from NaN payloads; the sign of zero shows too.
std::string hex(float v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", static_cast<double>(v));
    return buffer;
}

// Quotes make an empty path visible as '' instead of nothing.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Appended after the command's own fields, hence the leading space.
std::string describe(const CameraArgs& c) {
    std::ostringstream out;
    out << " threshold=" << hex(c.threshold) << " width=" << c.width << " height=" << c.height << " fps=" << c.fps;
    return out.str();
}

// Every field, floats by their bits, so that two parses compare field for field.
std::string describe(const Cli& cli) {
    // get_if gives null for every alternative but the one held, so at most one of these pointers
    // is set; any other alternative is printed as list.
    std::ostringstream out;
    out << "models=" << (cli.models ? quoted(*cli.models) : "none") << " gallery=" << quoted(cli.gallery)
        << " threads=" << cli.threads << " min_liveness=" << hex(cli.min_liveness) << " | ";
    const CliCommand::Inspect* inspect = std::get_if<CliCommand::Inspect>(&cli.command.value);
    const CliCommand::Compare* compare = std::get_if<CliCommand::Compare>(&cli.command.value);
    const CliCommand::Enroll* enroll = std::get_if<CliCommand::Enroll>(&cli.command.value);
    const CliCommand::Identify* identify = std::get_if<CliCommand::Identify>(&cli.command.value);
    const CliCommand::Remove* remove = std::get_if<CliCommand::Remove>(&cli.command.value);
    if (inspect != nullptr) {
        out << "inspect images=[";
        for (const auto& p : inspect->images) out << quoted(p) << ",";
        out << "] save_aligned=" << (inspect->save_aligned ? quoted(*inspect->save_aligned) : "none");
    } else if (compare != nullptr) {
        out << "compare a=" << quoted(compare->a) << " b=" << quoted(compare->b);
    } else if (enroll != nullptr) {
        // An absent source prints as none and an empty one as '', so the two stay apart.
        out << "enroll user='" << enroll->user << "' source=" << (enroll->source ? "'" + *enroll->source + "'" : "none")
            << " images=[";
        for (const auto& p : enroll->images) out << quoted(p) << ",";
        out << "] samples=" << enroll->samples << " timeout_secs=" << enroll->timeout_secs << " force=" << enroll->force
            << describe(enroll->camera);
    } else if (identify != nullptr) {
        out << "identify source='" << identify->source << "' confirm=" << identify->confirm
            << " cooldown_secs=" << identify->cooldown_secs << " verbose=" << identify->verbose
            << describe(identify->camera);
    } else if (remove != nullptr) {
        out << "remove user='" << remove->user << "'";
    } else {
        out << "list";
    }
    return out.str();
}

// On a refusal the failure carries the status and standard error, and the default Cli returned
// then fails the comparison as well.
Cli expect_cli(const std::vector<std::string>& args) {
    auto result = parse(args);
    if (auto* exit = std::get_if<CliExit>(&result)) {
        ADD_FAILURE() << "refused with status " << exit->status << ": " << exit->err;
        return {};
    }
    return std::get<Cli>(result);
}

// An accepted parse is reported through describe, so the failure shows what the arguments were
// taken as.
CliExit expect_exit(const std::vector<std::string>& args) {
    auto result = parse(args);
    if (auto* cli = std::get_if<Cli>(&result)) {
        ADD_FAILURE() << "accepted as " << describe(*cli);
        return {};
    }
    return std::get<CliExit>(result);
}

// Brackets around each argument keep empty and space-holding arguments visible, e.g. {"remove",
// ""} prints "[remove][]".
std::string join(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += "[" + a + "]";
    return text;
}

// The Cli of a parse that gave only the command, with `edit` applied.
template <typename Command, typename Edit>
Cli make(Command command, Edit edit) {
    // The gallery starts as "gallery.json", the default the help test also expects; edit runs
    // before the command moves into the variant, so a lambda can change both the global fields and
    // the command.
    Cli cli;
    cli.gallery = "gallery.json";
    edit(cli, command);
    cli.command.value = std::move(command);
    return cli;
}

// For cases that need nothing beyond the command's own defaults.
template <typename Command>
Cli make(Command command) {
    return make(std::move(command), [](Cli&, Command&) {});
}

// The parser fills the identify source with /dev/video0 when none is given, so the expected values
// start from that.
CliCommand::Identify identify_defaults() {
    CliCommand::Identify c;
    c.source = "/dev/video0";
    return c;
}

// Whole descriptions are compared, so a field set by mistake anywhere fails the case, not only the
// fields the case is about.
TEST(ParseCli, AcceptedArgumentVectors) {
    using Enroll = CliCommand::Enroll;
    using Identify = CliCommand::Identify;
    using Inspect = CliCommand::Inspect;
    const struct {
        std::vector<std::string> args;
        Cli expected;
    } cases[] = {
        {{"list"}, make(CliCommand::List{})},
        {{"identify"}, make(identify_defaults())},
        {{"enroll", "--user", "alice"}, make(Enroll{}, [](Cli&, Enroll& e) {
             e.user = "alice";
         })},
        {{"enroll", "--user", "alice", "--image", "a.png", "--image", "b.jpg", "--source", "/dev/video2"},
         make(Enroll{}, [](Cli&, Enroll& e) {
             e.user = "alice";
             // A repeated --image collects its values in the order given.
             e.images = {"a.png", "b.jpg"};
             e.source = "/dev/video2";
         })},
        {{"inspect"}, make(Inspect{})},
        {{"inspect", "a.png", "b.png", "--save-aligned", "out"},
         make(Inspect{}, [](Cli&, Inspect& c) {
             c.images = {"a.png", "b.png"};
             c.save_aligned = "out";
         })},
        // Taken whole: no list syntax, no splitting at commas; a subcommand name is just a path here.
        {{"inspect", "[a,b]", "list", "--", "-c.png", "--help"},
         make(Inspect{}, [](Cli&, Inspect& c) {
             c.images = {"[a,b]", "list", "-c.png", "--help"};
         })},
        {{"enroll", "--user", "a", "--image", "a,b.png", "--image=[x]"},
         make(Enroll{}, [](Cli&, Enroll& e) {
             e.user = "a";
             e.images = {"a,b.png", "[x]"};
         })},
        {{"inspect", "\xff\xfe.png"}, make(Inspect{}, [](Cli&, Inspect& c) {
             // Bytes that are not UTF-8 pass through in an image path, while the error table shows
             // remove, --user and --source refusing them.
             c.images = {"\xff\xfe.png"};
         })},
        {{"compare", "a.png", "b.png"}, make(CliCommand::Compare{"a.png", "b.png"})},
        {{"compare", "a.png", "--", "-b.png"}, make(CliCommand::Compare{"a.png", "-b.png"})},
        // After "--" a hyphen and a digit start a path, not a negative number.
        {{"compare", "--", "-1", "-2"}, make(CliCommand::Compare{"-1", "-2"})},
        {{"inspect", "b.jpg", "--", "-5.jpg"}, make(Inspect{}, [](Cli&, Inspect& c) {
             c.images = {"b.jpg", "-5.jpg"};
         })},
        {{"remove", "--", "-5"}, make(CliCommand::Remove{"-5"})},
        {{"remove", "list"}, make(CliCommand::Remove{"list"})},
        {{"remove", ""}, make(CliCommand::Remove{""})},
        // Any id can be removed, so that a record with a control character can still be erased.
        {{"remove", "eve\n\t\x1b[0m\x7f"}, make(CliCommand::Remove{"eve\n\t\x1b[0m\x7f"})},
        {{"enroll", "--user", "Zo\xc3\xab O'Brien \\n"}, make(Enroll{}, [](Cli&, Enroll& e) {
             e.user = "Zo\xc3\xab O'Brien \\n";
         })},
        {{"enroll", "--user", "", "--source="}, make(Enroll{}, [](Cli&, Enroll& e) {
             // An empty user and an empty source are accepted, unlike the empty paths refused in
             // the error table; the user is already empty by default, so only the source is set.
             e.source = "";
         })},
        {{"enroll", "--user=-alice"}, make(Enroll{}, [](Cli&, Enroll& e) {
             // In the = form a value may start with a hyphen.
             e.user = "-alice";
         })},
        {{"identify", "--width", "4294967295", "--height=-0", "--fps", "+5", "--confirm", "0"},
         make(identify_defaults(), [](Cli&, Identify& c) {
             // --height=-0 is accepted through the 32-bit parser's minus-zero rule, +5 gives 5,
             // and the width is the largest 32-bit value.
             c.camera.width = 4294967295u;
             c.camera.height = 0;
             c.camera.fps = 5;
             c.confirm = 0;
         })},
        {{"--threads", "0", "--min-liveness", "0", "enroll", "--user", "a", "--samples", "0", "--timeout-secs", "0"},
         make(Enroll{}, [](Cli& cli, Enroll& e) {
             // Zero is accepted for every count, the thread count and the liveness minimum alike.
             cli.threads = 0;
             cli.min_liveness = 0.0f;
             e.user = "a";
             e.samples = 0;
             e.timeout_secs = 0;
         })},
        {{"--threads=+18446744073709551615", "list"}, make(CliCommand::List{}, [](Cli& cli, CliCommand::List&) {
                                                                                       // The = form takes the largest 64-bit value behind a
                                                                                       // plus sign.
                                                                                       cli.threads = 18446744073709551615u;
                                                                                   })},
        // Floats have no range check.
        {{"--min-liveness", "1.5", "identify", "--threshold=-0.5", "--cooldown-secs", "0", "--verbose"},
         make(identify_defaults(), [](Cli& cli, Identify& c) {
             // 1.5 is allowed for a minimum probability, and a negative threshold is reachable
             // only in the = form, since "--threshold -0.5" is refused in the error table.
             cli.min_liveness = 1.5f;
             c.camera.threshold = -0.5f;
             c.cooldown_secs = 0;
             c.verbose = true;
         })},
        {{"identify", "--threshold", "1e-1", "--source", "clip.mp4"},
         make(identify_defaults(), [](Cli&, Identify& c) {
             c.camera.threshold = 0.1f;
             c.source = "clip.mp4";
         })},
        {{"enroll", "--user", "a", "--force", "--threshold", "INF"},
         make(Enroll{}, [](Cli&, Enroll& e) {
             e.user = "a";
             e.force = true;
             // The letter case of INF does not matter.
             e.camera.threshold = std::numeric_limits<float>::infinity();
         })},
        {{"--gallery=a=b", "--models", "m", "list"},
         make(CliCommand::List{}, [](Cli& cli, CliCommand::List&) {
             // Only the first '=' separates the option name from its value, so the gallery is
             // "a=b".
             cli.gallery = "a=b";
             cli.models = "m";
         })},
        // Once before and once after the subcommand name: the later one counts.
        {{"--threads", "2", "list", "--threads", "3"},
         make(CliCommand::List{}, [](Cli& cli, CliCommand::List&) {
             cli.threads = 3;
         })},
    };
    // The joined arguments label each failure so the case can be found in the table.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(expect_cli(c.args)), describe(c.expected)) << join(c.args);
    }
}

// The parsed defaults equal the float literals bit for bit, and default_value_string shows 0.8f as
// "0.8" rather than its longer exact decimal value.
TEST(ParseCli, DefaultFloatsAreTheNearest32BitValues) {
    const Cli cli = expect_cli({"identify"});
    EXPECT_EQ(hex(cli.min_liveness), hex(0.8f));
    EXPECT_EQ(hex(std::get<CliCommand::Identify>(cli.command.value).camera.threshold), hex(0.4f));
    EXPECT_EQ(default_value_string(0.8f), "0.8");
    EXPECT_EQ(default_value_string(0.4f), "0.4");
    EXPECT_EQ(default_value_string(std::uint64_t{20}), "20");
}

// Each command is parsed with the globals before it and after it; both must give the same
// description, and the prefix check shows the globals were really applied, 0.25 printing as
// 0x1p-2.
TEST(ParseCli, GlobalOptionsBeforeOrAfterTheSubcommand) {
    const std::vector<std::string> globals = {"--models", "m", "--gallery", "g.json", "--threads", "2",
                                              "--min-liveness", "0.25"};
    const std::vector<std::vector<std::string>> commands = {
        {"inspect", "x.png"}, {"compare", "a", "b"}, {"enroll", "--user", "u"}, {"identify"}, {"list"}, {"remove", "u"}};
    for (const auto& command : commands) {
        std::vector<std::string> before = globals;
        before.insert(before.end(), command.begin(), command.end());
        std::vector<std::string> after = command;
        after.insert(after.end(), globals.begin(), globals.end());
        const std::string expected = describe(expect_cli(before));
        EXPECT_THAT(expected, StartsWith("models='m' gallery='g.json' threads=2 min_liveness=0x1p-2 |"));
        EXPECT_EQ(describe(expect_cli(after)), expected) << join(after);
    }
}

TEST(ParseCli, UsageErrorsEndWithStatus2) {
    // The table also shows that a separate argument starting with a hyphen is read as an option,
    // so "--threshold -0.5" lacks a value, while "--width=-1" reaches the number parser and gives
    // "invalid value". Control characters in a user id are shown escaped in the message.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--gallery", "g.json"}, "subcommand is required"},
        {{"--models", "list"}, "subcommand is required"},
        {{"frob"}, "unrecognized subcommand 'frob'"},
        {{"lis"}, "unrecognized subcommand 'lis'"},
        {{"list", "--gall", "x"}, "unexpected argument '--gall'"},
        {{"--user", "a", "enroll"}, "unexpected argument '--user'"},
        {{"--width", "1", "identify"}, "unexpected argument '--width'"},
        {{"inspect", "--threshold", "1"}, "unexpected argument '--threshold'"},
        {{"-x", "list"}, "-x"},
        // A separate argument that starts with a hyphen is an option, a digit after it included.
        {{"inspect", "b.jpg", "-5.jpg"}, "unexpected argument '-5.jpg' found"},
        {{"inspect", "-5.jpg"}, "unexpected argument '-5.jpg' found"},
        {{"compare", "-1", "-2"}, "unexpected argument '-1' found"},
        {{"remove", "-5"}, "unexpected argument '-5' found"},
        {{"-5", "list"}, "unexpected argument '-5' found"},
        {{"enroll", "--user", "a", "--image", "a.png", "-0"}, "unexpected argument '-0' found"},
        {{"enroll"}, "--user"},
        {{"enroll", "--user"}, "a value is required for '--user <USER>'"},
        {{"list", "--gallery"}, "a value is required for '--gallery <GALLERY>'"},
        {{"identify", "--threshold", "-0.5"}, "a value is required for '--threshold <THRESHOLD>'"},
        {{"identify", "--width", "-1"}, "a value is required for '--width <WIDTH>'"},
        {{"compare", "a"}, "B"},
        {{"compare", "a", "b", "c"}, "c"},
        {{"remove"}, "USER"},
        {{"remove", "a", "b"}, "b"},
        {{"list", "extra"}, "extra"},
        {{"identify", "--width", "4294967296"}, "invalid value '4294967296' for '--width <WIDTH>'"},
        {{"identify", "--width=-1"}, "invalid value '-1' for '--width <WIDTH>'"},
        {{"identify", "--confirm", "1.5"}, "invalid value '1.5' for '--confirm <CONFIRM>'"},
        {{"--threads=-1", "list"}, "invalid value '-1' for '--threads <THREADS>'"},
        {{"--threads", "x", "list"}, "invalid value 'x' for '--threads <THREADS>'"},
        {{"--threads", "18446744073709551616", "list"}, "invalid value"},
        {{"enroll", "--user", "a", "--samples", "++1"}, "invalid value '++1' for '--samples <SAMPLES>'"},
        {{"--min-liveness", "abc", "list"}, "invalid value 'abc' for '--min-liveness <MIN_LIVENESS>'"},
        {{"--min-liveness=0x1p3", "list"}, "invalid value"},
        {{"--threads", "2", "--threads", "3", "list"}, "'--threads <THREADS>' cannot be used multiple times"},
        {{"list", "--gallery", "a", "--gallery=b"}, "'--gallery <GALLERY>' cannot be used multiple times"},
        {{"enroll", "--user", "a", "--force", "--force"}, "'--force' cannot be used multiple times"},
        {{"identify", "--verbose", "--verbose"}, "'--verbose' cannot be used multiple times"},
        {{"enroll", "--user", "a", "--user", "b"}, "'--user <USER>' cannot be used multiple times"},
        {{"enroll", "--user", "a", "--force=true"}, "unexpected value 'true' for '--force'"},
        {{"identify", "--verbose="}, "unexpected value '' for '--verbose'"},
        {{"--models", "", "list"}, "invalid value '' for '--models <MODELS>'"},
        {{"--gallery=", "list"}, "invalid value '' for '--gallery <GALLERY>'"},
        {{"inspect", "--save-aligned", ""}, "invalid value '' for '--save-aligned <SAVE_ALIGNED>'"},
        {{"enroll", "--user", "a", "--image", ""}, "invalid value '' for '--image <IMAGES>'"},
        {{"inspect", "a.png", ""}, "invalid value '' for '<IMAGES>'"},
        {{"compare", "", "b"}, "invalid value '' for '<A>'"},
        {{"compare", "a", ""}, "invalid value '' for '<B>'"},
        {{"remove", "\xff"}, "invalid UTF-8"},
        {{"enroll", "--user", "a\xc0\x80"}, "invalid UTF-8"},
        {{"identify", "--source", "\xed\xa0\x80"}, "invalid UTF-8"},
        // An enrolled id holds no control character; the message shows it escaped.
        {{"enroll", "--user", "eve\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama"},
         "invalid value 'eve\\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama' for '--user <USER>': "
         "a user id must not contain control characters"},
        {{"enroll", "--user", "a\tb"}, "invalid value 'a\\tb' for '--user <USER>'"},
        {{"enroll", "--user=\x1b[31mred", "--image", "a.png"}, "invalid value '\\u{1b}[31mred' for '--user <USER>'"},
        {{"enroll", "--user", "del\x7f"}, "invalid value 'del\\u{7f}' for '--user <USER>'"},
        // U+009B, a control sequence introducer for some terminals, like every C1 control.
        {{"enroll", "--user", "csi\xc2\x9b" "2K"}, "invalid value 'csi\\u{9b}2K' for '--user <USER>'"},
        {{"identify", "-V"}, "-V"},
        {{"list", "--version"}, "--version"},
        {{"help", "nope"}, "unrecognized subcommand 'nope'"},
    };
    // Only a fragment of each message is checked, so the text around it may change; every refusal
    // must also carry a usage line.
    for (const auto& c : cases) {
        const CliExit exit = expect_exit(c.args);
        EXPECT_EQ(exit.status, 2) << join(c.args);
        EXPECT_EQ(exit.out, "") << join(c.args);
        EXPECT_THAT(exit.err, HasSubstr(c.message)) << join(c.args);
        EXPECT_THAT(exit.err, HasSubstr("Usage: korvo-face")) << join(c.args);
    }
}

// The usage line shown belongs to the subcommand being parsed, or to the top level when the error
// comes before any subcommand.
TEST(ParseCli, UsageErrorShowsTheSubcommandsUsage) {
    EXPECT_THAT(expect_exit({"enroll", "--force"}).err, HasSubstr("Usage: korvo-face enroll [OPTIONS] --user <USER>"));
    EXPECT_THAT(expect_exit({"compare", "a"}).err, HasSubstr("Usage: korvo-face compare [OPTIONS] <A> <B>"));
    EXPECT_THAT(expect_exit({"--bogus"}).err, HasSubstr("Usage: korvo-face [OPTIONS] <COMMAND>"));
}

// The same rule the executable test checks end to end: no arguments yields the full help, but as
// an error.
TEST(ParseCli, NoArgumentsShowsTheHelpAsAnError) {
    const CliExit none = expect_exit({});
    const CliExit help = expect_exit({"--help"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, help.out);
}

// -h, help, and --help followed by other options all give the same top-level text; for each
// subcommand, "help X", "X --help" and "X -h" match. Help also wins over a missing --user.
TEST(ParseCli, HelpAndVersionGoToStandardOutput) {
    const std::string top = expect_exit({"--help"}).out;
    EXPECT_THAT(top, StartsWith("Webcam face recognition prototype\n\nUsage: korvo-face [OPTIONS] <COMMAND>\n"));
    for (const std::vector<std::string>& same : std::vector<std::vector<std::string>>{{"-h"}, {"help"}, {"--help", "--gallery", "x"}}) {
        const CliExit exit = expect_exit(same);
        EXPECT_EQ(exit.status, 0) << join(same);
        EXPECT_EQ(exit.out, top) << join(same);
        EXPECT_EQ(exit.err, "") << join(same);
    }
    for (const std::string command : {"inspect", "compare", "enroll", "identify", "list", "remove"}) {
        const CliExit help = expect_exit({"help", command});
        EXPECT_EQ(help.status, 0);
        EXPECT_THAT(help.out, HasSubstr("Usage: korvo-face " + command + " [OPTIONS]"));
        EXPECT_EQ(expect_exit({command, "--help"}).out, help.out) << command;
        EXPECT_EQ(expect_exit({command, "-h"}).out, help.out) << command;
    }
    // Help wins over what is missing or wrong elsewhere on the line.
    EXPECT_EQ(expect_exit({"enroll", "--help"}).status, 0);
    // Alone, -V and --version print the version; after a subcommand the error table shows them
    // refused.
    for (const std::string flag : {"-V", "--version"}) {
        const CliExit version = expect_exit({flag});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "korvo-face 0.1.0\n");
        EXPECT_EQ(version.err, "");
    }
}

// Returns the first line holding the needle, or a placeholder naming it, so a missing option shows
// up plainly in the failure message.
std::string line_with(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return "<no line with " + needle + ">";
}

// Each subcommand's description must appear in the top-level help, at offsets that rise in table
// order.
TEST(ParseCli, HelpCarriesTheNamesTextsAndDefaults) {
    const std::string top = expect_exit({"--help"}).out;
    const char* abouts[] = {
        "inspect   Run the pipeline on images and print what each stage sees",
        "compare   Cosine similarity between the main faces of two images",
        "enroll    Enroll a user from a camera/video (`--source`) or from images (`--image`)",
        "identify  Identify faces from a camera/video, printing one JSON line per event",
        "list      List enrolled users",
        "remove    Delete a user's templates (the right-to-erasure path)",
    };
    std::size_t last = 0;
    for (const char* about : abouts) {
        const std::size_t at = top.find(about);
        ASSERT_NE(at, std::string::npos) << about;
        EXPECT_GT(at, last) << "listed out of order: " << about;
        last = at;
    }

    // The option text and its shown texts must sit on one line, so a description and its default
    // are checked together. A trailing space after a flag name such as "--force " matches that
    // flag's line and not another option whose name merely begins the same way.
    const struct {
        std::string command;  // "" for the top level
        std::string option;
        std::vector<std::string> shown;
    } rows[] = {
        {"", "--models <MODELS>", {"Directory with yunet.onnx, auraface.onnx and minifasnet_v2.onnx. Default: ./models if it exists (dev checkout), else where the selvaran-face-models package installs them"}},
        {"", "--gallery <GALLERY>", {"[default: gallery.json]"}},
        {"", "--threads <THREADS>", {"ONNX Runtime intra-op threads per model", "[default: 4]"}},
        {"", "--min-liveness <MIN_LIVENESS>", {"Minimum live probability (MiniFASNet). 0 disables the liveness gate", "[default: 0.8]"}},
        {"inspect", "[IMAGES]...", {}},
        {"inspect", "--save-aligned <SAVE_ALIGNED>", {"Write each aligned 112\u00d7112 crop here, to eyeball the alignment"}},
        {"compare", "<A>", {}},
        {"compare", "<B>", {}},
        {"enroll", "--user <USER>", {}},
        {"enroll", "--source <SOURCE>", {}},
        {"enroll", "--image <IMAGES>", {}},
        {"enroll", "--samples <SAMPLES>", {"Templates to keep", "[default: 5]"}},
        {"enroll", "--timeout-secs <TIMEOUT_SECS>", {"[default: 20]"}},
        {"enroll", "--force ", {"Enroll even if the face already matches another user"}},
        {"enroll", "--threshold <THRESHOLD>", {"Cosine similarity needed to accept a match", "[default: 0.4]"}},
        {"enroll", "--width <WIDTH>", {"[default: 640]"}},
        {"identify", "--source <SOURCE>", {"[default: /dev/video0]"}},
        {"identify", "--confirm <CONFIRM>", {"Consecutive frames that must agree before a match is reported", "[default: 3]"}},
        {"identify", "--cooldown-secs <COOLDOWN_SECS>", {"Seconds before the same user is reported again", "[default: 5]"}},
        {"identify", "--verbose ", {"Print every analysed frame, not only identifications"}},
        {"identify", "--height <HEIGHT>", {"[default: 480]"}},
        {"identify", "--fps <FPS>", {"[default: 30]"}},
        {"remove", "<USER>", {}},
    };
    for (const auto& row : rows) {
        // An empty command means the top-level help; otherwise the help comes from "help
        // <command>".
        const std::string help = row.command.empty() ? top : expect_exit({"help", row.command}).out;
        const std::string line = line_with(help, row.option);
        for (const std::string& text : row.shown) {
            EXPECT_THAT(line, HasSubstr(text)) << row.command << " " << row.option;
        }
    }
    // Global options appear in every subcommand's help; -V only at the top.
    for (const std::string command : {"inspect", "compare", "enroll", "identify", "list", "remove"}) {
        // The --threads line with its default appears in every subcommand's help, as does
        // --models, while --version appears in none.
        const std::string help = expect_exit({"help", command}).out;
        EXPECT_THAT(line_with(help, "--threads <THREADS>"), HasSubstr("[default: 4]")) << command;
        EXPECT_THAT(help, HasSubstr("--models <MODELS>")) << command;
        EXPECT_THAT(help, ::testing::Not(HasSubstr("--version"))) << command;
    }
}

}  // namespace
}  // namespace korvo
