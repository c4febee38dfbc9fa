/*
 * Wraps the ONNX Runtime C API for the models: it opens a session from a model file, builds a
 * float input tensor over caller memory, runs a session with one named input, and reads an output
 * back as a span of floats. All calls go through one lazily fetched API table and one process-wide
 * environment, and `check` turns each failed status into `FaceError::onnx_runtime`. Each raw
 * handle goes into a `unique_ptr` with a release functor as soon as it exists, so a later throw
 * frees it. A `Session` keeps the input and output names copied when it was opened, and `run` asks
 * for every output in that stored order.
 */
#include "onnx/session.h"

#include <onnxruntime_c_api.h>

#include <climits>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/text.h"

namespace korvo {

namespace {

namespace fs = std::filesystem;

// The table is fetched on first use; if the initializer throws, the static stays uninitialized and
// the next call tries again.
const OrtApi& ort() {
    static const OrtApi* const api = [] {
        const OrtApi* found = OrtGetApiBase()->GetApi(ORT_API_VERSION);
        if (found == nullptr) {
            throw FaceError::onnx_runtime("the ONNX Runtime library does not offer API version " +
                                          std::to_string(ORT_API_VERSION));
        }
        return found;
    }();
    return *api;
}

struct StatusRelease {
    void operator()(OrtStatus* status) const noexcept { ort().ReleaseStatus(status); }
};

// Every failed call ends here: its message becomes the error and the status is released.
void check(OrtStatus* raw) {
    // The C API reports success as a null status.
    if (raw == nullptr) return;
    // The status is owned before its message is read, so it is released during unwinding after the
    // error has been built from its text.
    const std::unique_ptr<OrtStatus, StatusRelease> status(raw);
    throw FaceError::onnx_runtime(ort().GetErrorMessage(status.get()));
}

// Each functor frees one handle kind through the same API table, so any `unique_ptr` holding that
// kind frees it on every path.
struct EnvRelease {
    void operator()(OrtEnv* env) const noexcept { ort().ReleaseEnv(env); }
};
struct OptionsRelease {
    void operator()(OrtSessionOptions* options) const noexcept { ort().ReleaseSessionOptions(options); }
};
struct MemoryInfoRelease {
    void operator()(OrtMemoryInfo* info) const noexcept { ort().ReleaseMemoryInfo(info); }
};
struct TypeInfoRelease {
    void operator()(OrtTypeInfo* info) const noexcept { ort().ReleaseTypeInfo(info); }
};

// One environment for the whole process, made when the first session is about to be created and
// kept until exit. A failed creation throws and is tried again by the next caller.
OrtEnv* environment() {
    // Held in a function-local static, so the environment is released by static destruction at
    // process exit.
    static const std::unique_ptr<OrtEnv, EnvRelease> env = [] {
        OrtEnv* raw = nullptr;
        check(ort().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "korvo-face", &raw));
        return std::unique_ptr<OrtEnv, EnvRelease>(raw);
    }();
    return env.get();
}

// Any failure to read the path's metadata (missing, dangling link, unsearchable directory) counts
// as absent.
bool path_exists(const fs::path& path) {
    // The `error_code` overload reports failures in `ec` instead of throwing.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// ONNX Runtime hands out names in its allocator's memory; copy them and give the memory back.
std::string take_name(OrtAllocator* allocator, char* raw) {
    // The name is copied before the free; if the free fails, `check` throws and the copy is
    // dropped.
    std::string name(raw);
    check(ort().AllocatorFree(allocator, raw));
    return name;
}

// Names are collected by index, so position i in the result matches runtime input i.
std::vector<std::string> input_names_of(OrtSession* session, OrtAllocator* allocator) {
    std::size_t count = 0;
    check(ort().SessionGetInputCount(session, &count));
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char* raw = nullptr;
        check(ort().SessionGetInputName(session, i, allocator, &raw));
        names.push_back(take_name(allocator, raw));
    }
    return names;
}

std::vector<std::string> output_names_of(OrtSession* session, OrtAllocator* allocator) {
    std::size_t count = 0;
    check(ort().SessionGetOutputCount(session, &count));
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char* raw = nullptr;
        check(ort().SessionGetOutputName(session, i, allocator, &raw));
        names.push_back(take_name(allocator, raw));
    }
    return names;
}

}  // namespace

namespace detail {
void SessionRelease::operator()(OrtSession* session) const noexcept { ort().ReleaseSession(session); }
void ValueRelease::operator()(OrtValue* value) const noexcept { ort().ReleaseValue(value); }
}  // namespace detail

// The value points at the caller's buffer rather than a copy, so `data` must outlive this
// `InputTensor` and hold exactly the elements `shape` describes.
InputTensor::InputTensor(std::span<float> data, std::span<const std::int64_t> shape) {
    OrtMemoryInfo* raw_info = nullptr;
    check(ort().CreateMemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault, &raw_info));
    const std::unique_ptr<OrtMemoryInfo, MemoryInfoRelease> info(raw_info);
    OrtValue* raw_value = nullptr;
    check(ort().CreateTensorWithDataAsOrtValue(info.get(), data.data(), data.size_bytes(), shape.data(),
                                               shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_value));
    value_.reset(raw_value);
}

RunOutputs::RunOutputs(std::vector<std::string> names, std::vector<detail::ValueHandle> values)
    : names_(std::move(names)), values_(std::move(values)) {}

// The returned span points into the `OrtValue` owned by this `RunOutputs`, so it stays valid only
// while this object lives.
std::span<const float> RunOutputs::floats(std::size_t index) const {
    OrtValue* value = values_.at(index).get();
    const std::string& output = names_.at(index);

    OrtTypeInfo* raw_type = nullptr;
    check(ort().GetTypeInfo(value, &raw_type));
    const std::unique_ptr<OrtTypeInfo, TypeInfoRelease> type(raw_type);
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    // When the type info is absent or is not a tensor, `tensor` stays null, and that case is
    // reported as not a tensor.
    if (type) check(ort().CastTypeInfoToTensorInfo(type.get(), &tensor));
    if (tensor == nullptr) throw FaceError::onnx_runtime("output " + output + " is not a tensor");

    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    check(ort().GetTensorElementType(tensor, &element));
    if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw FaceError::onnx_runtime("output " + output + " holds elements of type " +
                                      std::to_string(static_cast<int>(element)) + ", not 32-bit floats");
    }

    std::size_t rank = 0;
    check(ort().GetDimensionsCount(tensor, &rank));
    std::vector<std::int64_t> dims(rank);
    check(ort().GetDimensions(tensor, dims.data(), rank));
    // Starting at 1 gives a rank-0 scalar one element; shape {1, 2} gives 2, and any zero
    // dimension gives 0.
    std::size_t count = 1;
    for (const std::int64_t dim : dims) {
        // A negative or overflowing size would make the span reach past the tensor.
        if (dim < 0 || (dim > 0 && count > SIZE_MAX / static_cast<std::size_t>(dim))) {
            throw FaceError::onnx_runtime("output " + output + " has an invalid shape");
        }
        count *= static_cast<std::size_t>(dim);
    }

    const OrtMemoryInfo* memory = nullptr;
    check(ort().GetTensorMemoryInfo(value, &memory));
    OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
    ort().MemoryInfoGetDeviceType(memory, &device);
    // Only host memory can be read through the returned pointer.
    if (device != OrtMemoryInfoDeviceType_CPU) {
        throw FaceError::onnx_runtime("output " + output + " is not in CPU memory");
    }

    void* data = nullptr;
    check(ort().GetTensorMutableData(value, &data));
    // With zero elements the data pointer is never used, whatever it holds.
    if (count == 0) return {};
    return {static_cast<const float*>(data), count};
}

Session::Session(detail::SessionHandle handle, std::vector<std::string> input_names,
                 std::vector<std::string> output_names)
    : handle_(std::move(handle)), input_names_(std::move(input_names)), output_names_(std::move(output_names)) {}

RunOutputs Session::run(const std::string& input_name, const InputTensor& input) const {
    // The `c_str` pointers stay valid for the whole call because the strings outlive it.
    const char* input_names[] = {input_name.c_str()};
    const OrtValue* inputs[] = {input.value()};
    std::vector<const char*> output_names;
    output_names.reserve(output_names_.size());
    for (const std::string& name : output_names_) output_names.push_back(name.c_str());

    // Null entries ask the runtime to allocate each output itself.
    std::vector<OrtValue*> raw(output_names_.size(), nullptr);
    OrtStatus* status = ort().Run(handle_.get(), nullptr, input_names, inputs, 1, output_names.data(),
                                  output_names.size(), raw.data());
    // Take ownership first, so that values a failed run may have left behind are released too.
    std::vector<detail::ValueHandle> values;
    values.reserve(raw.size());
    for (OrtValue* value : raw) values.emplace_back(value);
    check(status);
    // The names are copied alongside the values, so index i of both refers to the same output.
    return RunOutputs(output_names_, std::move(values));
}

Session open_session(const fs::path& path, std::size_t threads) {
    // The first look separates a model absent from the directory from a runtime failure.
    if (!path_exists(path)) throw FaceError::model_not_found(path);

    OrtEnv* env = environment();
    OrtSessionOptions* raw_options = nullptr;
    check(ort().CreateSessionOptions(&raw_options));
    const std::unique_ptr<OrtSessionOptions, OptionsRelease> options(raw_options);
    // Wrapping a count above INT_MAX into an int would silently pick an unrelated pool size.
    if (threads > static_cast<std::size_t>(INT_MAX)) {
        throw FaceError::onnx_runtime("thread count " + std::to_string(threads) + " is too large");
    }
    // A count of 0 is passed through, which ONNX Runtime takes as its default pool size.
    check(ort().SetIntraOpNumThreads(options.get(), static_cast<int>(threads)));

    // The file may have gone since the first look; that is ONNX Runtime's business now, not a
    // missing model in the directory.
    if (!path_exists(path)) {
        throw FaceError::onnx_runtime("model file " + utf8_lossy(path.native()) + " does not exist");
    }
    OrtSession* raw_session = nullptr;
    // `path.c_str()` yields the platform's native character type, which the runtime's path
    // parameter expects on each platform.
    check(ort().CreateSession(env, path.c_str(), options.get(), &raw_session));
    // Wrapped at once, so a failure while reading names still releases the session.
    detail::SessionHandle session(raw_session);

    OrtAllocator* allocator = nullptr;
    // The default allocator belongs to the runtime and is not released here.
    check(ort().GetAllocatorWithDefaultOptions(&allocator));
    std::vector<std::string> inputs = input_names_of(session.get(), allocator);
    std::vector<std::string> outputs = output_names_of(session.get(), allocator);
    return Session(std::move(session), std::move(inputs), std::move(outputs));
}

}  // namespace korvo
