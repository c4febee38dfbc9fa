#include "commands/inspect.h"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "align/align.h"
#include "commands/analysis_json.h"
#include "commands/json_output.h"
#include "core/error.h"
#include "core/output.h"
#include "core/text.h"
#include "frame/frame.h"
#include "frame/image_file.h"

namespace korvo {

namespace {

constexpr std::uint32_t CROP_SIZE = 112;

std::string crop_stem(const std::filesystem::path& image) {
    const std::string name = image.filename().native();
    if (name.empty() || name == "." || name == "..") return "face";
    const auto dot = name.rfind('.');
    return utf8_lossy(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

JsonValue inspect_line(const std::filesystem::path& image, std::size_t faces, const Frame& frame,
                       const std::optional<Analysis>& analysis) {
    JsonValue size = JsonValue::array();
    size.push(JsonValue::unsigned_integer(frame.cols)).push(JsonValue::unsigned_integer(frame.rows));
    JsonValue line = JsonValue::object();
    line.set("faces", JsonValue::unsigned_integer(faces))
        .set("image", JsonValue::string(image.native()))
        .set("main", analysis ? analysis_to_json(*analysis) : JsonValue::null())
        .set("size", std::move(size));
    return line;
}

// A file by device and inode, so that a link or another spelling of a path names the same one.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// An input image of the run and the file it names.
struct InputFile {
    const std::filesystem::path* path;
    FileId id;
};

// The input images that exist, taken before the first crop is written, so that a crop is also
// checked against the images later in the list.
std::vector<InputFile> input_files(std::span<const std::filesystem::path> images) {
    std::vector<InputFile> files;
    for (const auto& image : images) {
        if (const auto id = file_id(image)) files.push_back({&image, *id});
    }
    return files;
}

// A crop never replaces one of the run's own images: that would lose the user's photo.
void refuse_input_as_crop(const std::filesystem::path& crop, std::span<const InputFile> inputs) {
    const auto id = file_id(crop);
    if (!id) return;
    for (const InputFile& input : inputs) {
        if (input.id == *id) {
            throw FaceError::image("aligned crop " + utf8_lossy(crop.native()) + " would replace the input image " +
                                   utf8_lossy(input.path->native()));
        }
    }
}

void save_crop(const std::filesystem::path& crop_dir, const std::filesystem::path& image, const Frame& frame,
               const Analysis& analysis, std::span<const InputFile> inputs) {
    std::error_code ec;
    std::filesystem::create_directories(crop_dir, ec);
    if (ec) throw FaceError::io(os_error_text(ec.value()));
    const std::filesystem::path crop_path = aligned_crop_path(crop_dir, image);
    refuse_input_as_crop(crop_path, inputs);
    const auto crop = align_face(frame, analysis.face.landmarks, CROP_SIZE);
    write_png_rgb(crop_path, crop, CROP_SIZE, CROP_SIZE);
}

}  // namespace

std::filesystem::path aligned_crop_path(const std::filesystem::path& crop_dir, const std::filesystem::path& image) {
    return crop_dir / (crop_stem(image) + ".png");
}

void run_inspect(const ModelSet& models, std::span<const std::filesystem::path> images,
                 const std::optional<std::filesystem::path>& crop_dir) {
    const std::vector<InputFile> inputs = crop_dir ? input_files(images) : std::vector<InputFile>{};
    for (const auto& image : images) {
        const Frame frame = Frame::open(image);
        const std::size_t faces = models.detector.detect(frame).size();
        const std::optional<Analysis> analysis = models.analyze(frame);
        print_line(to_json_text(inspect_line(image, faces, frame, analysis)));
        if (crop_dir && analysis) save_crop(*crop_dir, image, frame, *analysis, inputs);
    }
}

}  // namespace korvo
