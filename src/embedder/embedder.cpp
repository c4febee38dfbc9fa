// The order of float operations here is fixed; keep it (sum of squares one value after the other,
// no pairwise or vectorised partial sums, no fused multiply-add).
#include "embedder/embedder.h"

#include <array>
#include <cmath>
#include <utility>

#include "core/error.h"
#include "frame/frame.h"

namespace korvo {

namespace {
constexpr float NORM_FLOOR = 1.1920929e-7f;
constexpr std::size_t CROP_BYTES = std::size_t{EMBEDDER_INPUT_SIZE} * EMBEDDER_INPUT_SIZE * 3;
}  // namespace

Embedder Embedder::load(const std::filesystem::path& path, std::size_t threads) {
    Session session = open_session(path, threads);
    if (session.input_names().empty()) throw FaceError::model_output("input");
    std::string input_name = session.input_names().front();
    return Embedder{std::move(session), std::move(input_name)};
}

Embedding normalize_embedding(std::span<const float> values) {
    if (values.size() != EMBEDDING_SIZE) {
        throw FaceError::model_output("embedding has " + std::to_string(values.size()) + " values, expected " +
                                      std::to_string(EMBEDDING_SIZE));
    }
    float sum = -0.0f;
    for (const float v : values) sum = sum + v * v;
    float norm = std::sqrt(sum);
    if (!(norm >= NORM_FLOOR)) norm = NORM_FLOOR;  // also a NaN norm
    Embedding out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] / norm;
    return out;
}

Embedding Embedder::embed(std::span<const std::uint8_t> crop) const {
    // to_chw would read past a shorter buffer.
    if (crop.size() != CROP_BYTES) {
        throw FaceError::onnx_runtime("embedder input holds " + std::to_string(crop.size()) + " bytes, expected " +
                                      std::to_string(CROP_BYTES));
    }
    std::vector<float> tensor = to_chw(crop.data(), EMBEDDER_INPUT_SIZE, EMBEDDER_INPUT_SIZE, false, 127.5f, 127.5f);
    static constexpr std::array<std::int64_t, 4> shape{1, 3, EMBEDDER_INPUT_SIZE, EMBEDDER_INPUT_SIZE};
    const InputTensor input(tensor, shape);
    const RunOutputs outputs = session.run(input_name, input);
    if (outputs.size() == 0) throw FaceError::model_output("output");
    return normalize_embedding(outputs.floats(0));
}

}  // namespace korvo
