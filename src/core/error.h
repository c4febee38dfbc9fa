#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace korvo {

// The one error type of the tool. Every failure of the pipeline, the gallery and the capture is
// thrown as a FaceError; only cli_main (and the capture's reader thread) catch it.
class FaceError : public std::exception {
public:
    enum class Kind { OnnxRuntime, ModelNotFound, ModelOutput, Io, Image, Json, Capture };

    static FaceError onnx_runtime(std::string message);
    static FaceError model_not_found(const std::filesystem::path& path);
    static FaceError model_output(std::string name_or_message);
    static FaceError io(std::string message);
    static FaceError image(std::string message);
    static FaceError json(std::string message);
    static FaceError capture(std::string message);

    // Shorthands for an operating-system error number, rendered as "<description> (os error N)".
    static FaceError io_errno(int err);
    static FaceError image_errno(int err);

    Kind kind() const noexcept { return kind_; }
    // The held value: a message, a path, or an output name.
    const std::string& value() const noexcept { return value_; }
    // The display text, e.g. "io: Permission denied (os error 13)".
    const char* what() const noexcept override { return display_.c_str(); }
    const std::string& display() const noexcept { return display_; }

private:
    FaceError(Kind kind, std::string value);

    Kind kind_;
    std::string value_;
    std::string display_;
};

// "<strerror(err)> (os error <err>)", the form every operating-system error takes in messages.
std::string os_error_text(int err);

}  // namespace korvo
