#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// What the command line asks for, as the commands receive it; the parser that fills it lives above
// the commands, so the types live here.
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
    std::filesystem::path gallery = "gallery.json";
    std::size_t threads = 4;
    float min_liveness = 0.8f;
    CliCommand command;
};

}  // namespace korvo
