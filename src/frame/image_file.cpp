#include "frame/image_file.h"

// clang-format off
#include <cstdio>   // jpeglib.h needs FILE and size_t first
#include <csetjmp>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
// clang-format on

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

// libpng and libjpeg report errors by longjmp. Every setjmp below sits in a small "step" function
// whose frame holds only plain data, and the callbacks that jump hold no objects either, so no
// destructor is ever skipped; the owning C++ objects (file, decoder state, pixel buffers) live in
// the callers, which throw the FaceError once a step has returned false.

namespace korvo {

namespace {

// Decoded pixels may take at most this many bytes, counted in the decoder's own layout (before
// the conversion to 8-bit RGB), together with any other whole-image buffer the decoder needs (the
// coefficients of a JPEG with several scans); the check runs on the header, before any of these
// buffers exists.
constexpr std::uint64_t kDecodedByteLimit = 512ull * 1024 * 1024;
// A progressive JPEG may carry any number of scans, each a full pass over the coefficients; real
// files have about ten. Far more is a way to make decoding take forever.
constexpr int kMaxJpegScans = 1000;
constexpr std::size_t kMessageSize = 256;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// "<strerror> (os error N)" into a fixed buffer, for the jump-safe callbacks.
void format_os_error(char* out, std::size_t size, int err) noexcept {
    char buf[128];
    const char* text = strerror_r(err, buf, sizeof buf);
    std::snprintf(out, size, "%s (os error %d)", text, err);
}

void copy_message(char* out, const char* text) noexcept {
    std::snprintf(out, kMessageSize, "%s", text != nullptr ? text : "unknown error");
}

bool exceeds_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                   std::uint64_t other_bytes = 0) noexcept {
    // width and height are below 2^32 each, so the pixel count cannot overflow; the product with
    // bytes_per_pixel (at most 8) is only taken once the count itself is within the limit.
    const std::uint64_t pixels = width * height;
    return pixels > kDecodedByteLimit || pixels * bytes_per_pixel + other_bytes > kDecodedByteLimit;
}

FaceError memory_limit_error() { return FaceError::image("Memory limit exceeded"); }

// ---- format choice ------------------------------------------------------------------------------

enum class Decoder { Png, Jpeg };

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The text after the last "." of the final component; none for a component that is empty, "..",
// has no ".", starts with its only-last "." (".png") or ends in ".". Trailing "/" and "/." add
// no component of their own ("dir.png/." names dir.png); a leading "." stays one.
std::optional<std::string> file_extension(const std::filesystem::path& path) {
    std::string_view s = path.native();
    for (;;) {
        while (s.size() > 1 && s.back() == '/') {
            s.remove_suffix(1);
        }
        if (!s.ends_with("/.")) {
            break;
        }
        s.remove_suffix(1);
    }
    const std::size_t slash = s.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "..") {
        return std::nullopt;
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return std::nullopt;
    }
    return std::string(name.substr(dot + 1));
}

// Formats the tool knows by their extension but cannot decode, with the names they go by in
// messages.
const char* unsupported_format_name(const std::string& lower) {
    static const struct {
        const char* extension;
        const char* name;
    } known[] = {
        {"gif", "Gif"},      {"webp", "WebP"}, {"bmp", "Bmp"},      {"tif", "Tiff"},         {"tiff", "Tiff"},
        {"pbm", "Pnm"},      {"pgm", "Pnm"},   {"ppm", "Pnm"},      {"pam", "Pnm"},          {"pnm", "Pnm"},
        {"ico", "Ico"},      {"tga", "Tga"},   {"dds", "Dds"},      {"hdr", "Hdr"},          {"exr", "OpenExr"},
        {"ff", "Farbfeld"},  {"farbfeld", "Farbfeld"},               {"avif", "Avif"},        {"qoi", "Qoi"},
        {"pcx", "Pcx"},
    };
    for (const auto& k : known) {
        if (lower == k.extension) {
            return k.name;
        }
    }
    return nullptr;
}

Decoder choose_decoder(const std::filesystem::path& path) {
    const std::optional<std::string> ext = file_extension(path);
    if (!ext) {
        throw FaceError::image("The image format could not be determined");
    }
    const std::string lower = ascii_lower(*ext);
    if (lower == "png" || lower == "apng") {
        return Decoder::Png;
    }
    if (lower == "jpg" || lower == "jpeg" || lower == "jfif") {
        return Decoder::Jpeg;
    }
    if (is_valid_utf8(*ext)) {
        if (const char* name = unsupported_format_name(lower)) {
            throw FaceError::image(std::string("The image format ") + name + " is not supported");
        }
    }
    throw FaceError::image("The file extension `." + utf8_lossy(*ext) + "` was not recognized as an image format");
}

// ---- PNG ------------------------------------------------------------------------------------------

struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    char message[kMessageSize] = {};
};

struct PngLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;        // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    int bytes_per_sample = 0;  // 1 or 2 (big-endian)
    bool adam7 = false;
    std::size_t row_bytes = 0;
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    copy_message(state->message, message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep out, png_size_t length) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    if (std::fread(out, 1, length, state->file) == length) {
        return;
    }
    if (std::ferror(state->file)) {
        char text[kMessageSize];
        format_os_error(text, sizeof text, errno);
        png_error(png, text);
    }
    png_error(png, "unexpected end of file");
}

class PngReadStruct {
public:
    PngReadStruct() {
        state_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, on_png_error, on_png_warning);
        if (state_.png != nullptr) {
            state_.info = png_create_info_struct(state_.png);
        }
        if (state_.png == nullptr || state_.info == nullptr) {
            destroy();
            throw FaceError::image("out of memory");
        }
    }
    ~PngReadStruct() { destroy(); }
    PngReadStruct(const PngReadStruct&) = delete;
    PngReadStruct& operator=(const PngReadStruct&) = delete;
    PngState& state() noexcept { return state_; }

private:
    void destroy() noexcept { png_destroy_read_struct(&state_.png, &state_.info, nullptr); }
    PngState state_;
};

// Reads the chunks up to the image data. Nothing here allocates in proportion to the image size.
bool png_read_header(PngState& s) noexcept {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_set_read_fn(s.png, &s, on_png_read);
    // No limit on width or height beyond the format's own; the decoded-size limit does the work.
    png_set_user_limits(s.png, 0x7fffffff, 0x7fffffff);
    // The pixels need IHDR, PLTE, tRNS and IDAT alone. Every other chunk (text, profiles and the
    // like) is skipped unread, so none can make libpng allocate whatever its length field claims;
    // a chunk longer than the rest of the file ends at the end of the file.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(s.png, s.info);
    return true;
}

// Bytes per pixel once palette, low-bit grey and transparency are expanded: the layout whose size
// the limit counts. libpng's row buffers come later (png_read_update_info) and are sized from it.
std::uint64_t expanded_bytes_per_pixel(png_const_structrp png, png_const_inforp info) noexcept {
    const png_byte color_type = png_get_color_type(png, info);
    const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    std::uint64_t channels = 0;
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
        channels = has_trns ? 2 : 1;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        channels = 2;
        break;
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_RGB:
        channels = has_trns ? 4 : 3;
        break;
    default:
        channels = 4;
        break;
    }
    return channels * (png_get_bit_depth(png, info) == 16 ? 2 : 1);
}

// Sets up the expansions: palette to RGB(A), grey below 8 bits to 8, the transparency chunk to
// alpha; 16-bit samples stay 16-bit.
bool png_prepare_rows(PngState& s, PngLayout& layout) noexcept {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    const png_byte color_type = png_get_color_type(s.png, s.info);
    const png_byte bit_depth = png_get_bit_depth(s.png, s.info);
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(s.png);
    }
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) {
        png_set_expand_gray_1_2_4_to_8(s.png);
    }
    if (png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0) {
        png_set_tRNS_to_alpha(s.png);
    }
    // Interlaced images are read pass by pass, each pass a small picture of its own (libpng's
    // interlace handling would need a whole decoded image beside the frame).
    layout.adam7 = png_get_interlace_type(s.png, s.info) == PNG_INTERLACE_ADAM7;
    png_read_update_info(s.png, s.info);
    layout.width = png_get_image_width(s.png, s.info);
    layout.height = png_get_image_height(s.png, s.info);
    layout.channels = png_get_channels(s.png, s.info);
    layout.bytes_per_sample = png_get_bit_depth(s.png, s.info) == 16 ? 2 : 1;
    layout.row_bytes = png_get_rowbytes(s.png, s.info);
    return true;
}

// `width` decoded pixels to 8-bit RGB, written `dst_step` bytes apart: grey fills all three
// channels, alpha is dropped, 16-bit samples become (v + 128) / 257.
void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, int channels, int bytes_per_sample,
                 std::size_t dst_step) noexcept {
    const auto sample = [&](std::size_t i) -> std::uint8_t {
        if (bytes_per_sample == 1) {
            return src[i];
        }
        const unsigned v = (static_cast<unsigned>(src[2 * i]) << 8) | src[2 * i + 1];
        return static_cast<std::uint8_t>((v + 128) / 257);
    };
    const auto n = static_cast<std::size_t>(channels);
    for (std::size_t x = 0; x < width; ++x, dst += dst_step) {
        if (channels <= 2) {
            const std::uint8_t g = sample(x * n);
            dst[0] = g;
            dst[1] = g;
            dst[2] = g;
        } else {
            dst[0] = sample(x * n);
            dst[1] = sample(x * n + 1);
            dst[2] = sample(x * n + 2);
        }
    }
}

// Appends one converted row to `rgb`, whose capacity was reserved for the whole image: pixel
// memory is touched only as rows actually arrive, so a header that promises a large picture over a
// few bytes of data costs nothing. Within the reserved capacity, resize neither allocates nor
// throws.
std::uint8_t* append_row(std::vector<std::uint8_t>& rgb, std::size_t stride) noexcept {
    const std::size_t at = rgb.size();
    rgb.resize(at + stride);
    return rgb.data() + at;
}

// Every row goes through the one row buffer `decoded` and is converted straight into the frame.
// An Adam7 pass row holds every 8th, 4th, 2nd or every pixel of one image row; its pixels are
// placed on that grid, and the frame grows to each image row when a pass first reaches it.
bool png_read_pixels(PngState& s, const PngLayout& layout, std::uint8_t* decoded, std::vector<std::uint8_t>& rgb) noexcept {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    const std::size_t out_stride = static_cast<std::size_t>(layout.width) * 3;
    if (!layout.adam7) {
        for (std::uint32_t y = 0; y < layout.height; ++y) {
            png_read_row(s.png, decoded, nullptr);
            convert_row(decoded, append_row(rgb, out_stride), layout.width, layout.channels, layout.bytes_per_sample, 3);
        }
        return true;
    }
    for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
        const std::uint32_t cols = PNG_PASS_COLS(layout.width, pass);
        const std::uint32_t rows = PNG_PASS_ROWS(layout.height, pass);
        if (cols == 0) {
            continue;  // libpng skips empty passes too
        }
        const std::size_t x0 = PNG_PASS_START_COL(pass);
        const std::size_t step = std::size_t{3} << PNG_PASS_COL_SHIFT(pass);
        for (std::uint32_t r = 0; r < rows; ++r) {
            png_read_row(s.png, decoded, nullptr);
            const std::size_t end = (static_cast<std::size_t>(PNG_ROW_FROM_PASS_ROW(r, pass)) + 1) * out_stride;
            if (rgb.size() < end) {
                rgb.resize(end);
            }
            convert_row(decoded, rgb.data() + end - out_stride + 3 * x0, cols, layout.channels, layout.bytes_per_sample,
                        step);
        }
    }
    return true;
}

Frame decode_png(std::FILE* file) {
    PngReadStruct reader;
    PngState& s = reader.state();
    s.file = file;
    if (!png_read_header(s)) {
        throw FaceError::image(s.message);
    }
    if (exceeds_limit(png_get_image_width(s.png, s.info), png_get_image_height(s.png, s.info),
                      expanded_bytes_per_pixel(s.png, s.info))) {
        throw memory_limit_error();
    }
    PngLayout layout;
    if (!png_prepare_rows(s, layout)) {
        throw FaceError::image(s.message);
    }
    // Every byte of the row buffer is written by libpng before it is read.
    const auto decoded = std::make_unique_for_overwrite<std::uint8_t[]>(layout.row_bytes);
    Frame frame;
    frame.cols = layout.width;
    frame.rows = layout.height;
    frame.data.reserve(static_cast<std::size_t>(layout.width) * layout.height * 3);
    if (!png_read_pixels(s, layout, decoded.get(), frame.data)) {
        throw FaceError::image(s.message);
    }
    return frame;
}

// ---- JPEG -----------------------------------------------------------------------------------------

constexpr std::size_t kJpegBufferSize = 64 * 1024;

struct JpegState {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_source_mgr src{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    std::FILE* file = nullptr;
    bool started = false;
    bool hit_eof = false;
    // Bit i: component i has appeared in a scan. Kept small, in room the struct already had: its
    // size sets where libjpeg's own buffers land in the heap, and 16 bytes more made decoding a
    // 1280x720 picture about 5% slower.
    std::uint16_t scanned_components = 0;
    char message[kMessageSize] = {};
    JOCTET buffer[kJpegBufferSize];
};

constexpr const char* kJpegTruncated = "Premature end of input file";

static_assert(MAX_COMPONENTS <= 16, "one bit per component in JpegState::scanned_components");

JpegState* jpeg_state(j_common_ptr cinfo) noexcept { return static_cast<JpegState*>(cinfo->client_data); }

[[noreturn]] void fail_jpeg(JpegState* state) noexcept { std::longjmp(state->jump, 1); }

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
    JpegState* state = jpeg_state(cinfo);
    if (state->hit_eof) {
        // Whatever libjpeg tripped over after the end of the file, the cause is the missing data.
        copy_message(state->message, kJpegTruncated);
    } else {
        char text[JMSG_LENGTH_MAX];
        (*cinfo->err->format_message)(cinfo, text);
        copy_message(state->message, text);
    }
    fail_jpeg(state);
}

// Warnings (stray bytes before a marker and the like) do not stop decoding; the data that is there
// is used. But entropy-coded data that runs into a marker before its scan is complete would leave
// libjpeg filling the rest with grey: the picture was cut off (at an end-of-image marker, the
// file's own or the one supplied at the end of the file) or lost data on the way.
void on_jpeg_message(j_common_ptr cinfo, int level) {
    if (level >= 0 || cinfo->err->msg_code != JWRN_HIT_MARKER) {
        return;
    }
    JpegState* state = jpeg_state(cinfo);
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->unread_marker == JPEG_EOI) {
        copy_message(state->message, kJpegTruncated);
    } else {
        char text[JMSG_LENGTH_MAX];
        (*cinfo->err->format_message)(cinfo, text);
        copy_message(state->message, text);
    }
    fail_jpeg(state);
}

// Watches a file of several scans. libjpeg calls this before every step of input, so it sees each
// scan at least once after its header: the place to note which components the scans carried.
void on_jpeg_progress(j_common_ptr cinfo) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    JpegState* state = jpeg_state(cinfo);
    if (d->input_scan_number > kMaxJpegScans) {
        std::snprintf(state->message, kMessageSize, "JPEG file has more than %d scans", kMaxJpegScans);
        fail_jpeg(state);
    }
    for (int i = 0; i < d->comps_in_scan; ++i) {
        state->scanned_components = static_cast<std::uint16_t>(state->scanned_components |
                                                               (1u << d->cur_comp_info[i]->component_index));
    }
}

void on_jpeg_init_source(j_decompress_ptr) {}

// At the end of the file an end-of-image marker is supplied, as libjpeg's own stdio source does, so
// a file that lacks only that marker still decodes; the Huffman decoder reads ahead past the last
// bits it needs. A file cut off inside a scan is caught by the error and warning handlers above,
// one cut between scans by the check that every scan is there (jpeg_scans_complete).
boolean on_jpeg_fill_input(j_decompress_ptr cinfo) {
    JpegState* state = jpeg_state(reinterpret_cast<j_common_ptr>(cinfo));
    const std::size_t n = std::fread(state->buffer, 1, kJpegBufferSize, state->file);
    if (n == 0) {
        if (std::ferror(state->file)) {
            format_os_error(state->message, kMessageSize, errno);
            fail_jpeg(state);
        }
        if (!state->started) {
            ERREXIT(cinfo, JERR_INPUT_EMPTY);
        }
        if (cinfo->arith_code) {
            // Arithmetic-coded data may run into a marker before its scan ends (the decoder then
            // reads zeros), so a supplied marker would hide the cut.
            copy_message(state->message, kJpegTruncated);
            fail_jpeg(state);
        }
        state->hit_eof = true;
        state->buffer[0] = 0xFF;
        state->buffer[1] = JPEG_EOI;
        state->src.next_input_byte = state->buffer;
        state->src.bytes_in_buffer = 2;
        return TRUE;
    }
    state->started = true;
    state->src.next_input_byte = state->buffer;
    state->src.bytes_in_buffer = n;
    return TRUE;
}

void on_jpeg_skip_input(j_decompress_ptr cinfo, long count) {
    if (count <= 0) {
        return;
    }
    jpeg_source_mgr* src = cinfo->src;
    auto remaining = static_cast<std::size_t>(count);
    while (remaining > src->bytes_in_buffer) {
        remaining -= src->bytes_in_buffer;
        (*src->fill_input_buffer)(cinfo);
    }
    src->next_input_byte += remaining;
    src->bytes_in_buffer -= remaining;
}

void on_jpeg_term_source(j_decompress_ptr) {}

bool jpeg_create(JpegState& s) noexcept {
    if (setjmp(s.jump)) {
        return false;  // out of memory; nothing was allocated
    }
    jpeg_create_decompress(&s.cinfo);
    return true;
}

class JpegDecompressor {
public:
    explicit JpegDecompressor(std::FILE* file) : state_(std::make_unique<JpegState>()) {
        JpegState& s = *state_;
        s.file = file;
        s.cinfo.err = jpeg_std_error(&s.err);
        s.err.error_exit = on_jpeg_error;
        s.err.emit_message = on_jpeg_message;
        s.cinfo.client_data = &s;
        if (!jpeg_create(s)) {
            throw FaceError::image(s.message);
        }
        created_ = true;
        s.src.init_source = on_jpeg_init_source;
        s.src.fill_input_buffer = on_jpeg_fill_input;
        s.src.skip_input_data = on_jpeg_skip_input;
        s.src.resync_to_restart = jpeg_resync_to_restart;
        s.src.term_source = on_jpeg_term_source;
        s.cinfo.src = &s.src;
        s.progress.progress_monitor = on_jpeg_progress;
        s.cinfo.progress = &s.progress;
    }
    ~JpegDecompressor() {
        if (created_) {
            jpeg_destroy_decompress(&state_->cinfo);
        }
    }
    JpegDecompressor(const JpegDecompressor&) = delete;
    JpegDecompressor& operator=(const JpegDecompressor&) = delete;
    JpegState& state() noexcept { return *state_; }

private:
    std::unique_ptr<JpegState> state_;
    bool created_ = false;
};

// Reads the headers and sets the output layout; `coefficient_bytes` receives the size of libjpeg's
// whole-image coefficient buffer, 0 for a file of one scan.
bool jpeg_read_layout(JpegState& s, std::uint64_t& coefficient_bytes) noexcept {
    if (setjmp(s.jump)) {
        return false;
    }
    jpeg_read_header(&s.cinfo, TRUE);
    // Grey and YCbCr/RGB files come out as RGB straight from libjpeg; CMYK (and YCCK, which
    // libjpeg turns into CMYK) is converted below.
    const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
    s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_calc_output_dimensions(&s.cinfo);
    // With several scans (progressive, or components in scans of their own) libjpeg keeps every
    // block's coefficients until the last scan is in, rounded up to whole MCUs as it allocates them.
    // A file of one scan has nothing for the progress monitor to watch: it would only be called
    // once per row.
    if (!jpeg_has_multiple_scans(&s.cinfo)) {
        s.cinfo.progress = nullptr;
    } else {
        for (int ci = 0; ci < s.cinfo.num_components; ++ci) {
            const jpeg_component_info& c = s.cinfo.comp_info[ci];
            const auto round_up = [](std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; };
            coefficient_bytes += round_up(c.width_in_blocks, static_cast<std::uint64_t>(c.h_samp_factor)) *
                                 round_up(c.height_in_blocks, static_cast<std::uint64_t>(c.v_samp_factor)) *
                                 sizeof(JBLOCK);
        }
    }
    return true;
}

// Whether the scans read make a whole picture. libjpeg decodes what it was given and leaves the
// rest zero (a flat grey), so an end-of-image marker after too few scans would pass for one.
// A sequential file needs a scan for every component. A progressive file needs every component's
// first DC scan; further scans only refine, and an encoder may legally stop sending them early, so
// a file closed by its own end-of-image marker is whole once every DC is in. A file that merely ran
// out (the marker was supplied at its end) could have been cut between any two scans, so there
// every coefficient must have arrived to its last bit.
bool jpeg_scans_complete(const JpegState& s) noexcept {
    const jpeg_decompress_struct& c = s.cinfo;
    if (!c.progressive_mode) {
        return s.scanned_components == (1u << c.num_components) - 1;
    }
    for (int ci = 0; ci < c.num_components; ++ci) {
        // -1: no scan has carried this coefficient yet; otherwise the bits still missing below it.
        if (c.coef_bits[ci][0] < 0) {
            return false;
        }
        if (s.hit_eof) {
            for (int k = 0; k < DCTSIZE2; ++k) {
                if (c.coef_bits[ci][k] != 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Adobe writes CMYK inverted (0 = full ink); without its marker the values are taken as plain ink.
void cmyk_row_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, bool inverted) noexcept {
    for (std::size_t x = 0; x < width; ++x) {
        unsigned c = src[4 * x], m = src[4 * x + 1], y = src[4 * x + 2], k = src[4 * x + 3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        dst[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
        dst[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        dst[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
}

bool jpeg_read_pixels(JpegState& s, std::uint8_t* row_buffer, std::vector<std::uint8_t>& rgb) noexcept {
    if (setjmp(s.jump)) {
        return false;
    }
    jpeg_start_decompress(&s.cinfo);
    // A file of several scans has been read to its end-of-image marker by now.
    if (jpeg_has_multiple_scans(&s.cinfo) && !jpeg_scans_complete(s)) {
        copy_message(s.message, kJpegTruncated);
        return false;
    }
    const std::size_t out_stride = static_cast<std::size_t>(s.cinfo.output_width) * 3;
    const bool cmyk = s.cinfo.out_color_space == JCS_CMYK;
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        std::uint8_t* out = append_row(rgb, out_stride);
        JSAMPROW row = cmyk ? row_buffer : out;
        if (jpeg_read_scanlines(&s.cinfo, &row, 1) != 1) {
            copy_message(s.message, "JPEG decoder stopped before the last row");
            return false;
        }
        if (cmyk) {
            cmyk_row_to_rgb(row_buffer, out, s.cinfo.output_width, s.cinfo.saw_Adobe_marker != FALSE);
        }
    }
    // The end-of-image marker is not waited for: every row is there.
    return true;
}

Frame decode_jpeg(std::FILE* file) {
    JpegDecompressor decompressor(file);
    JpegState& s = decompressor.state();
    std::uint64_t coefficient_bytes = 0;
    if (!jpeg_read_layout(s, coefficient_bytes)) {
        throw FaceError::image(s.message);
    }
    const std::uint32_t width = s.cinfo.output_width;
    const std::uint32_t height = s.cinfo.output_height;
    if (exceeds_limit(width, height, static_cast<std::uint64_t>(s.cinfo.num_components), coefficient_bytes)) {
        throw memory_limit_error();
    }
    std::vector<std::uint8_t> row_buffer(s.cinfo.out_color_space == JCS_CMYK ? static_cast<std::size_t>(width) * 4 : 0);
    Frame frame;
    frame.cols = width;
    frame.rows = height;
    frame.data.reserve(static_cast<std::size_t>(width) * height * 3);
    if (!jpeg_read_pixels(s, row_buffer.data(), frame.data)) {
        throw FaceError::image(s.message);
    }
    return frame;
}

// ---- PNG writing ----------------------------------------------------------------------------------

struct PngWriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    char message[kMessageSize] = {};
};

[[noreturn]] void on_png_write_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
    copy_message(state->message, message);
    png_longjmp(png, 1);
}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, state->file) != length) {
        char text[kMessageSize];
        format_os_error(text, sizeof text, errno);
        png_error(png, text);
    }
}

void on_png_flush(png_structp) {}

// Checks the size (libpng refuses 0 and more than 2^31 - 1) before any file exists.
bool png_set_header(PngWriteState& s, std::uint32_t width, std::uint32_t height) noexcept {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_set_IHDR(s.png, s.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    return true;
}

bool png_write_all(PngWriteState& s, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) noexcept {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_set_write_fn(s.png, &s, on_png_write, on_png_flush);
    png_write_info(s.png, s.info);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    for (std::uint32_t y = 0; y < height; ++y) {
        // libpng takes a non-const row pointer but only reads it when writing.
        png_write_row(s.png, const_cast<std::uint8_t*>(rgb + y * stride));
    }
    png_write_end(s.png, nullptr);
    return true;
}

class PngWriteStruct {
public:
    PngWriteStruct() {
        state_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, on_png_write_error, on_png_warning);
        if (state_.png != nullptr) {
            state_.info = png_create_info_struct(state_.png);
        }
        if (state_.png == nullptr || state_.info == nullptr) {
            destroy();
            throw FaceError::image("out of memory");
        }
    }
    ~PngWriteStruct() { destroy(); }
    PngWriteStruct(const PngWriteStruct&) = delete;
    PngWriteStruct& operator=(const PngWriteStruct&) = delete;
    PngWriteState& state() noexcept { return state_; }

private:
    void destroy() noexcept { png_destroy_write_struct(&state_.png, &state_.info); }
    PngWriteState state_;
};

}  // namespace

Frame Frame::open(const std::filesystem::path& path) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw FaceError::image_errno(errno);
    }
    switch (choose_decoder(path)) {
    case Decoder::Png:
        return decode_png(file.get());
    case Decoder::Jpeg:
        return decode_jpeg(file.get());
    }
    throw FaceError::image("The image format could not be determined");
}

void write_png_rgb(const std::filesystem::path& path, std::span<const std::uint8_t> rgb, std::uint32_t width,
                   std::uint32_t height) {
    if (rgb.size() != static_cast<std::size_t>(width) * height * 3) {
        throw FaceError::image("pixel buffer of " + std::to_string(rgb.size()) + " bytes does not hold a " +
                               std::to_string(width) + "x" + std::to_string(height) + " RGB image");
    }
    PngWriteStruct writer;
    PngWriteState& s = writer.state();
    if (!png_set_header(s, width, height)) {
        throw FaceError::image(s.message);
    }
    // Created, or truncated when it exists; a write that fails half-way reports its error and
    // leaves the file as far as it got.
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        throw FaceError::image_errno(errno);
    }
    s.file = file.get();
    if (!png_write_all(s, rgb.data(), width, height)) {
        throw FaceError::image(s.message);
    }
    if (std::fclose(file.release()) != 0) {
        throw FaceError::image_errno(errno);
    }
}

}  // namespace korvo
