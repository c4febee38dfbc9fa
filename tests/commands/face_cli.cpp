/*
 * Helpers shared by the command tests. korvo runs the binary with the real models, colourless logs
 * at info level and a given gallery. lines_of and lines_with split captured output and pick lines
 * from it. json_shape and is_fixed_point_line check the form of output without pinning its values.
 * make_video and scale_photo build inputs with the ffmpeg first on PATH and throw if it fails.
 */
#include "face_cli.h"

#include <cctype>
#include <sstream>
#include <string_view>
#include <stdexcept>

namespace korvo::test {

RunResult korvo(const std::filesystem::path& gallery, const std::vector<std::string>& args) {
    std::vector<std::string> argv{KORVO_BINARY, "--models", models_dir().string(), "--gallery", gallery.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // SPDLOG_LEVEL=info sets the log level so that info lines, such as "enrolled user=", are
    // written for the tests to find.
    return run_program(argv, {"NO_COLOR=1", "SPDLOG_LEVEL=info"});
}

std::string photo(const char* relative) { return faces_path(relative).string(); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each line feed. A last line without one is still kept, and an empty text gives
    // no lines.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    for (auto& line : lines_of(text)) {
        if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
}

std::string json_shape(const std::string& line) {
    std::string out;
    bool in_string = false;
    // One pass over the line: inside a string every character is copied, and outside one each run
    // of number characters is replaced by a single letter.
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (in_string) {
            out += c;
            // A backslash also copies the character after it, so an escaped quote does not end the
            // string.
            if (c == '\\' && i + 1 < line.size()) out += line[++i];
            else if (c == '"') in_string = false;
            ++i;
        } else if (c == '"') {
            in_string = true;
            out += c;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < line.size() && std::string_view("-+.e0123456789").find(line[end]) != std::string_view::npos) ++end;
            const std::string number = line.substr(i, end - i);
            const bool digits_only = number.find_first_not_of("-0123456789") == std::string::npos;
            const std::size_t dot = number.find('.');
            const bool fraction = dot != std::string::npos && dot > 0 && dot + 1 < number.size() &&
                                  std::isdigit(static_cast<unsigned char>(number[dot - 1])) &&
                                  std::isdigit(static_cast<unsigned char>(number[dot + 1]));
            // The result is "i" for digits and minus signs only and "#" when a point has a digit
            // on each side. For example "-3" gives i, "12.5" gives #, "1.5e-3" gives # and "1e+16"
            // gives ?.
            out += digits_only ? "i" : fraction ? "#" : "?";
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

bool is_fixed_point_line(const std::string& text, std::size_t decimals) {
    // i skips one leading minus, so the digit check starts after the sign.
    std::size_t i = text.rfind('-', 0) == 0 ? 1 : 0;
    const std::size_t dot = text.find('.');
    // The point may not come first after the sign, and exactly `decimals` digits and the line feed
    // must follow it. For "0.9999\n" with 4 decimals, the point is at 1 and the size is 7 = 1 + 4
    // + 2.
    if (dot == std::string::npos || dot == i || text.size() != dot + decimals + 2 || text.back() != '\n') return false;
    // Every character other than the point and the final line feed must be a digit, so "--1.0\n"
    // fails here.
    for (std::size_t k = i; k + 1 < text.size(); ++k) {
        if (k != dot && !std::isdigit(static_cast<unsigned char>(text[k]))) return false;
    }
    return true;
}

namespace {

void run_ffmpeg(std::vector<std::string> args) {
    // -nostdin stops ffmpeg from reading the test's input, and -y overwrites an existing output
    // file.
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
    const RunResult r = run_program(args);
    if (r.status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

}  // namespace

void make_video(const std::filesystem::path& out, const std::vector<Still>& stills) {
    std::vector<std::string> args;
    std::string filter;
    // Each still is looped as its own input at 10 frames per second for its seconds. It is then
    // scaled into 640x480 with bars and labelled v0, v1 and so on.
    for (std::size_t i = 0; i < stills.size(); ++i) {
        args.insert(args.end(), {"-loop", "1", "-framerate", "10", "-t", std::to_string(stills[i].seconds), "-i",
                                 stills[i].photo.string()});
        const std::string n = std::to_string(i);
        filter += "[" + n + ":v]scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,"
                  "setsar=1,format=yuv420p[v" + n + "];";
    }
    for (std::size_t i = 0; i < stills.size(); ++i) filter += "[v" + std::to_string(i) + "]";
    // The labelled streams are joined in order into [out], encoded as mpeg4 at 10 frames per
    // second.
    filter += "concat=n=" + std::to_string(stills.size()) + ":v=1:a=0[out]";
    args.insert(args.end(), {"-filter_complex", filter, "-map", "[out]", "-r", "10", "-c:v", "mpeg4", "-q:v", "2",
                             out.string()});
    run_ffmpeg(args);
}

void scale_photo(const std::filesystem::path& in, const std::filesystem::path& out, int width) {
    // A height of -2 keeps the proportion and rounds the height to an even number.
    run_ffmpeg({"-i", in.string(), "-vf", "scale=" + std::to_string(width) + ":-2", out.string()});
}

}  // namespace korvo::test
