/*
 * Builds FaceError values. Each named factory picks a Kind and the held value, and the private
 * constructor derives the display text from both once, so what() only returns a stored string.
 * System error numbers become message text through os_error_text.
 */
#include "core/error.h"

#include <cstring>
#include <utility>

#include "core/text.h"

namespace korvo {

namespace {

// Each kind gets its own prefix. ModelNotFound also adds an install hint after the path, and
// ModelOutput quotes the output name in backticks. The final return is reached only for a kind
// value outside the listed enumerators.
std::string display_text(FaceError::Kind kind, const std::string& value) {
    switch (kind) {
    case FaceError::Kind::OnnxRuntime:
        return "onnx runtime: " + value;
    case FaceError::Kind::ModelNotFound:
        return "model not found: " + value +
               " (install selvaran-face-models, or run scripts/fetch-models.sh in a checkout)";
    case FaceError::Kind::ModelOutput:
        return "model output `" + value + "` missing or malformed";
    case FaceError::Kind::Io:
        return "io: " + value;
    case FaceError::Kind::Image:
        return "image: " + value;
    case FaceError::Kind::Json:
        return "json: " + value;
    case FaceError::Kind::Capture:
        return "capture: " + value;
    }
    return value;
}

}  // namespace

FaceError::FaceError(Kind kind, std::string value)
    : kind_(kind), value_(std::move(value)), display_(display_text(kind_, value_)) {}

FaceError FaceError::onnx_runtime(std::string message) { return {Kind::OnnxRuntime, std::move(message)}; }

FaceError FaceError::model_not_found(const std::filesystem::path& path) {
    // The path's native bytes go through utf8_lossy, so a path that is not UTF-8 still gives valid
    // text.
    return {Kind::ModelNotFound, utf8_lossy(path.native())};
}

FaceError FaceError::model_output(std::string name_or_message) {
    return {Kind::ModelOutput, std::move(name_or_message)};
}

FaceError FaceError::io(std::string message) { return {Kind::Io, std::move(message)}; }
FaceError FaceError::image(std::string message) { return {Kind::Image, std::move(message)}; }
FaceError FaceError::json(std::string message) { return {Kind::Json, std::move(message)}; }
FaceError FaceError::capture(std::string message) { return {Kind::Capture, std::move(message)}; }
FaceError FaceError::io_errno(int err) { return io(os_error_text(err)); }
FaceError FaceError::image_errno(int err) { return image(os_error_text(err)); }

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r: returns a pointer that may or may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // The number is appended whatever text strerror_r returns, so even an unknown error number
    // stays identifiable.
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace korvo
