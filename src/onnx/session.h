#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

// ONNX Runtime's C handles, kept out of this header so that only session.cpp sees the C API.
struct OrtSession;
struct OrtValue;

namespace korvo {

namespace detail {
struct SessionRelease {
    void operator()(OrtSession* session) const noexcept;
};
struct ValueRelease {
    void operator()(OrtValue* value) const noexcept;
};
using SessionHandle = std::unique_ptr<OrtSession, SessionRelease>;
using ValueHandle = std::unique_ptr<OrtValue, ValueRelease>;
}  // namespace detail

// A tensor of 32-bit floats over a buffer that the caller owns: nothing is copied, so the buffer
// must stay alive and unmoved for as long as the tensor.
class InputTensor {
public:
    InputTensor(std::span<float> data, std::span<const std::int64_t> shape);

    OrtValue* value() const noexcept { return value_.get(); }

private:
    detail::ValueHandle value_;
};

// The values of one run, in the model's output order, each under its name.
class RunOutputs {
public:
    RunOutputs(std::vector<std::string> names, std::vector<detail::ValueHandle> values);

    std::size_t size() const noexcept { return values_.size(); }
    const std::string& name(std::size_t index) const { return names_.at(index); }

    // Output `index` read in place as 32-bit floats; the span lives as long as this object. Its
    // length is the product of the tensor's dimensions. Throws FaceError::OnnxRuntime when the value
    // is not a tensor, holds another element type, or lies in memory that the CPU cannot read.
    std::span<const float> floats(std::size_t index) const;

private:
    std::vector<std::string> names_;
    std::vector<detail::ValueHandle> values_;
};

// One loaded model, with its inputs and outputs named in model order as ONNX Runtime reported them
// when the session was created.
class Session {
public:
    Session(detail::SessionHandle handle, std::vector<std::string> input_names,
            std::vector<std::string> output_names);

    const std::vector<std::string>& input_names() const noexcept { return input_names_; }
    const std::vector<std::string>& output_names() const noexcept { return output_names_; }

    // Runs the model on one named input and returns all of its outputs, in model order.
    RunOutputs run(const std::string& input_name, const InputTensor& input) const;

private:
    detail::SessionHandle handle_;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
};

// Opens one model file with an intra-op pool of `threads` threads (0 lets ONNX Runtime choose).
// A path that cannot be found is FaceError::ModelNotFound, raised before ONNX Runtime is touched;
// every refusal of ONNX Runtime is FaceError::OnnxRuntime with its message.
Session open_session(const std::filesystem::path& path, std::size_t threads);

}  // namespace korvo
