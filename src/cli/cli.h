#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvo {

// Capture and matching options shared by enroll and identify.
struct CameraArgs {
    float threshold = 0.4f;
    std::uint32_t width = 640;
    std::uint32_t height = 480;
    std::uint32_t fps = 30;
};

// One alternative per subcommand.
struct CliCommand {
    struct Inspect {
        std::vector<std::filesystem::path> images;
        std::optional<std::filesystem::path> save_aligned;
    };
    struct Compare {
        std::filesystem::path a;
        std::filesystem::path b;
    };
    struct Enroll {
        std::string user;
        std::optional<std::string> source;
        std::vector<std::filesystem::path> images;
        std::size_t samples = 5;
        std::uint64_t timeout_secs = 20;
        bool force = false;
        CameraArgs camera;
    };
    struct Identify {
        std::string source;
        std::uint32_t confirm = 3;
        std::uint64_t cooldown_secs = 5;
        bool verbose = false;
        CameraArgs camera;
    };
    struct List {};
    struct Remove {
        std::string user;
    };

    std::variant<Inspect, Compare, Enroll, Identify, List, Remove> value;
};

// The parsed command line.
struct Cli {
    std::optional<std::filesystem::path> models;
    std::filesystem::path gallery;
    std::size_t threads = 4;
    float min_liveness = 0.8f;
    CliCommand command;
};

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
