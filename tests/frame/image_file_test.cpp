#include "frame/image_file.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>
// clang-format on

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"
#include "support/test_support.h"

// Under AddressSanitizer any single allocation above 1 GiB aborts the test program, so a decoder
// that sizes a buffer from a hostile header before checking it cannot pass unnoticed.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024:allocator_may_return_null=0"; }

namespace korvo {
namespace {

using test::TempDir;

// ---- fixtures written with libpng and libjpeg directly ------------------------------------------

struct PngImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int color_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;
    std::vector<std::uint8_t> pixels;       // packed rows as libpng expects them (big-endian for 16 bits)
    std::vector<png_color> palette;         // for PNG_COLOR_TYPE_PALETTE
    std::vector<std::uint8_t> trns_alpha;   // palette transparency
    std::optional<png_color_16> trns_color; // grey or RGB transparency
    bool interlaced = false;
};

PngImage png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth, std::vector<std::uint8_t> pixels,
            std::vector<png_color> palette = {}, std::vector<std::uint8_t> trns_alpha = {},
            std::optional<png_color_16> trns_color = std::nullopt) {
    PngImage image;
    image.width = width;
    image.height = height;
    image.color_type = color_type;
    image.bit_depth = bit_depth;
    image.pixels = std::move(pixels);
    image.palette = std::move(palette);
    image.trns_alpha = std::move(trns_alpha);
    image.trns_color = trns_color;
    return image;
}

void write_png(const std::filesystem::path& path, const PngImage& image) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        FAIL() << "libpng failed to write the fixture";
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, image.width, image.height, image.bit_depth, image.color_type,
                 image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!image.palette.empty()) {
        png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
    }
    if (!image.trns_alpha.empty() || image.trns_color) {
        png_set_tRNS(png, info, image.trns_alpha.empty() ? nullptr : image.trns_alpha.data(),
                     static_cast<int>(image.trns_alpha.size()), image.trns_color ? &*image.trns_color : nullptr);
    }
    png_write_info(png, info);
    const std::size_t stride = image.pixels.size() / image.height;
    std::vector<png_bytep> rows;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rows.push_back(const_cast<png_bytep>(image.pixels.data() + y * stride));
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Script: the scans of `script`, in that order (libjpeg's encoder refuses a script that leaves out
// any component's DC).
enum class JpegCoding { Baseline, Progressive, ScanPerComponent, Arithmetic, Script };

void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int components,
                J_COLOR_SPACE space, const std::vector<std::uint8_t>& pixels, JpegCoding coding = JpegCoding::Baseline,
                const std::vector<jpeg_scan_info>& script = {}) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_scan_info scans[MAX_COMPONENTS] = {};
    if (coding == JpegCoding::Progressive) {
        jpeg_simple_progression(&cinfo);
    } else if (coding == JpegCoding::ScanPerComponent) {
        for (int i = 0; i < components; ++i) {
            scans[i].comps_in_scan = 1;
            scans[i].component_index[0] = i;
            scans[i].Se = DCTSIZE2 - 1;
        }
        cinfo.scan_info = scans;
        cinfo.num_scans = components;
    } else if (coding == JpegCoding::Arithmetic) {
        cinfo.arith_code = TRUE;
    } else if (coding == JpegCoding::Script) {
        cinfo.scan_info = script.data();
        cinfo.num_scans = static_cast<int>(script.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    for (std::uint32_t y = 0; y < height; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(y) * width * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

std::vector<std::uint8_t> repeat(std::vector<std::uint8_t> pixel, std::size_t count) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.insert(out.end(), pixel.begin(), pixel.end());
    }
    return out;
}

// The JPEG with the width and height of its frame header replaced.
std::string with_jpeg_size(std::string jpg, std::uint16_t width, std::uint16_t height) {
    std::size_t at = 2;
    while (at + 9 < jpg.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpg[i]); };
        if ((byte(at + 1) >= 0xc0 && byte(at + 1) <= 0xc2) || byte(at + 1) == 0xc9) {
            jpg[at + 5] = static_cast<char>(height >> 8);
            jpg[at + 6] = static_cast<char>(height & 0xff);
            jpg[at + 7] = static_cast<char>(width >> 8);
            jpg[at + 8] = static_cast<char>(width & 0xff);
            return jpg;
        }
        at += 2 + (byte(at + 2) << 8 | byte(at + 3));
    }
    ADD_FAILURE() << "no frame header";
    return jpg;
}

std::string open_error(const std::filesystem::path& path) {
    try {
        Frame::open(path);
    } catch (const FaceError& e) {
        EXPECT_EQ(e.kind(), FaceError::Kind::Image) << e.display();
        return e.display();
    }
    ADD_FAILURE() << "decoding " << path << " succeeded";
    return {};
}

// What Frame::open makes of a file, run in a child process so that its memory can be measured:
// "decoded WxH" or the error's display text, and the child's peak resident set in bytes.
struct ChildDecode {
    std::string outcome;
    std::uint64_t peak_rss = 0;
};

// The child may map this much beyond what it has at the fork, so that a decoder that sizes a
// buffer from a hostile header fails in the child (libpng's "Out of memory", or the sanitizer's
// report) instead of filling the machine's memory when the guard under test is gone. Relative to
// the child's own size, since a sanitizer build maps terabytes of shadow memory up front.
constexpr std::uint64_t kChildAddressSpaceRoom = 2ull << 30;

bool cap_address_space(std::uint64_t room) {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return false;
    }
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    if (!read) {
        return false;
    }
    const auto limit = static_cast<rlim_t>(pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) + room);
    const rlimit cap{limit, limit};
    return setrlimit(RLIMIT_AS, &cap) == 0;
}

ChildDecode decode_in_child(const std::filesystem::path& path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return {};
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string outcome = "the child's address space could not be capped";
        try {
            if (cap_address_space(kChildAddressSpaceRoom)) {
                const Frame frame = Frame::open(path);
                outcome = "decoded " + std::to_string(frame.cols) + "x" + std::to_string(frame.rows);
            }
        } catch (const FaceError& e) {
            outcome = e.display();
        }
        const bool written = write(pipe_fds[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
        _exit(written ? 0 : 1);
    }
    close(pipe_fds[1]);
    ChildDecode result;
    char buf[512];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) {
        result.outcome.append(buf, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path << ": child ended with status " << status;
    result.peak_rss = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // ru_maxrss is in KiB
    return result;
}

// Big-endian 16-bit samples.
std::vector<std::uint8_t> be16(std::initializer_list<unsigned> values) {
    std::vector<std::uint8_t> out;
    for (unsigned v : values) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xff));
    }
    return out;
}

// ---- files assembled byte by byte -----------------------------------------------------------

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// One chunk as the format lays it out: length, type, data, CRC of type and data.
std::string png_chunk(std::string_view type, std::string_view data) {
    const std::string body = std::string(type) + std::string(data);
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                 static_cast<uInt>(body.size()))));
}

// Signature and header of a non-interlaced image.
std::string png_header(std::uint32_t width, std::uint32_t height, char bit_depth, char color_type) {
    return kPngSignature +
           png_chunk("IHDR", be32(width) + be32(height) + bit_depth + color_type + std::string(3, '\0'));
}

// The same for an 8-bit grey image.
std::string png_grey_header(std::uint32_t width, std::uint32_t height) { return png_header(width, height, 8, 0); }

// IDAT and IEND for rows of grey bytes, each row behind its filter byte 0.
std::string png_grey_data(const std::vector<std::string>& rows) {
    std::string raw;
    for (const auto& row : rows) {
        raw += '\0' + row;
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(size);
    return png_chunk("IDAT", z) + png_chunk("IEND", "");
}

// ---- PNG layouts --------------------------------------------------------------------------------

TEST(ImageFile, PngLayoutsBecomeEightBitRgb) {
    const struct {
        const char* name;
        PngImage image;
        std::vector<std::uint8_t> rgb;
    } cases[] = {
        {"grey", png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 200}), {0, 0, 0, 200, 200, 200}},
        {"grey 2-bit", png(4, 1, PNG_COLOR_TYPE_GRAY, 2, {0b00011011}), {0, 0, 0, 85, 85, 85, 170, 170, 170, 255, 255, 255}},
        {"grey + alpha", png(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {50, 0, 60, 255}), {50, 50, 50, 60, 60, 60}},
        {"grey + tRNS", png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 9}, {}, {}, png_color_16{0, 0, 0, 0, 7}), {7, 7, 7, 9, 9, 9}},
        {"RGBA, transparent pixel keeps its colour",
         png(2, 1, PNG_COLOR_TYPE_RGBA, 8, {10, 20, 30, 0, 40, 50, 60, 255}),
         {10, 20, 30, 40, 50, 60}},
        {"palette", png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{255, 0, 0}, {0, 0, 255}}), {0, 0, 255, 255, 0, 0}},
        {"palette 4-bit + tRNS",
         png(3, 1, PNG_COLOR_TYPE_PALETTE, 4, {0x01, 0x20}, {{255, 0, 0}, {0, 0, 255}, {1, 2, 3}}, {0, 128}),
         {255, 0, 0, 0, 0, 255, 1, 2, 3}},
        {"grey 16-bit", png(4, 1, PNG_COLOR_TYPE_GRAY, 16, be16({65535, 128, 129, 32896})),
         {255, 255, 255, 0, 0, 0, 1, 1, 1, 128, 128, 128}},
        {"RGB 16-bit + tRNS", png(1, 1, PNG_COLOR_TYPE_RGB, 16, be16({385, 642, 65406}), {}, {}, png_color_16{0, 1, 2, 3, 0}),
         {1, 2, 254}},
        {"RGBA 16-bit", png(1, 1, PNG_COLOR_TYPE_RGBA, 16, be16({0, 65535, 32767, 0})), {0, 255, 127}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "image.png";
        write_png(path, c.image);
        const Frame frame = Frame::open(path);
        EXPECT_EQ(frame.cols, c.image.width) << c.name;
        EXPECT_EQ(frame.rows, c.image.height) << c.name;
        EXPECT_EQ(frame.data, c.rgb) << c.name;
    }
}

// Each Adam7 pass lands on its own grid of the frame: sizes where passes are empty or one pixel
// wide, and layouts whose rows convert differently (grey, 16-bit, palette with transparency).
TEST(ImageFile, InterlacedPngMatchesPlain) {
    const struct {
        std::uint32_t width;
        std::uint32_t height;
        int color_type;
        int bit_depth;
    } cases[] = {
        {1, 1, PNG_COLOR_TYPE_RGB, 8},   {1, 9, PNG_COLOR_TYPE_GRAY, 8},     {9, 1, PNG_COLOR_TYPE_RGB, 8},
        {13, 11, PNG_COLOR_TYPE_RGB, 8}, {5, 3, PNG_COLOR_TYPE_RGBA, 16},   {7, 6, PNG_COLOR_TYPE_PALETTE, 4},
        {3, 17, PNG_COLOR_TYPE_GRAY, 2},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const int channels = c.color_type == PNG_COLOR_TYPE_RGB ? 3 : c.color_type == PNG_COLOR_TYPE_RGBA ? 4 : 1;
        const std::size_t row_bytes = (static_cast<std::size_t>(c.width) * channels * c.bit_depth + 7) / 8;
        PngImage image = png(c.width, c.height, c.color_type, c.bit_depth, {});
        for (std::size_t i = 0; i < row_bytes * c.height; ++i) {
            image.pixels.push_back(static_cast<std::uint8_t>(i * 37 + i / 7));
        }
        if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
            for (int i = 0; i < 16; ++i) {
                image.palette.push_back({static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 3)});
            }
            image.trns_alpha = {0, 128, 255};
        }
        write_png(dir / "plain.png", image);
        image.interlaced = true;
        write_png(dir / "adam7.png", image);
        const Frame plain = Frame::open(dir / "plain.png");
        const Frame adam7 = Frame::open(dir / "adam7.png");
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        ASSERT_EQ(plain.data.size(), static_cast<std::size_t>(c.width) * c.height * 3) << what;
        EXPECT_EQ(adam7.cols, c.width) << what;
        EXPECT_EQ(adam7.rows, c.height) << what;
        EXPECT_EQ(adam7.data, plain.data) << what;
        if (c.color_type == PNG_COLOR_TYPE_RGB) {
            EXPECT_EQ(plain.data, image.pixels) << what;
        }
    }
}

// ---- JPEG ---------------------------------------------------------------------------------------

// JPEG is lossy: flat colours at quality 100 come back within a step or two.
void expect_near_colour(const Frame& frame, std::vector<int> rgb, const char* what) {
    ASSERT_EQ(frame.data.size(), static_cast<std::size_t>(frame.cols) * frame.rows * 3) << what;
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
        ASSERT_NEAR(frame.data[i], rgb[i % 3], 3) << what << " byte " << i;
    }
}

TEST(ImageFile, JpegColourSpacesAndExtensions) {
    TempDir dir;
    write_jpeg(dir / "rgb.jpg", 16, 8, 3, JCS_RGB, repeat({200, 30, 90}, 16 * 8));
    write_jpeg(dir / "grey.jpeg", 9, 7, 1, JCS_GRAYSCALE, repeat({77}, 9 * 7));
    write_jpeg(dir / "progressive.JFIF", 24, 16, 3, JCS_RGB, repeat({10, 120, 240}, 24 * 16), JpegCoding::Progressive);
    // libjpeg marks CMYK with Adobe's inverted convention: stored 255 - ink.
    write_jpeg(dir / "cmyk.JPG", 8, 8, 4, JCS_CMYK, repeat({255, 127, 255, 200}, 64));

    const Frame rgb = Frame::open(dir / "rgb.jpg");
    EXPECT_EQ(rgb.cols, 16u);
    EXPECT_EQ(rgb.rows, 8u);
    expect_near_colour(rgb, {200, 30, 90}, "rgb");

    const Frame grey = Frame::open(dir / "grey.jpeg");
    EXPECT_EQ(grey.cols, 9u);
    EXPECT_EQ(grey.rows, 7u);
    expect_near_colour(grey, {77, 77, 77}, "grey");
    for (std::size_t i = 0; i < grey.data.size(); i += 3) {
        ASSERT_EQ(grey.data[i], grey.data[i + 1]);
        ASSERT_EQ(grey.data[i], grey.data[i + 2]);
    }

    expect_near_colour(Frame::open(dir / "progressive.JFIF"), {10, 120, 240}, "progressive");
    // C = 0, M = 50%, Y = 0, K = 55 / 255: (200, 200 * 127 / 255, 200).
    expect_near_colour(Frame::open(dir / "cmyk.JPG"), {200, 100, 200}, "cmyk");
}

// ---- failures -----------------------------------------------------------------------------------

TEST(ImageFile, FormatComesFromTheExtensionAlone) {
    TempDir dir;
    write_png(dir / "real.png", png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {1}));
    const std::string png_bytes = test::read_file(dir / "real.png");
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"face.jpg", "image: Not a JPEG file: starts with 0x89 0x50"},
        {"face.gif", "image: The image format Gif is not supported"},
        {"face.WebP", "image: The image format WebP is not supported"},
        {"face.tif", "image: The image format Tiff is not supported"},
        {"face.pgm", "image: The image format Pnm is not supported"},
        {"face.exr", "image: The image format OpenExr is not supported"},
        {"face.xyz", "image: The file extension `.xyz` was not recognized as an image format"},
        {"face.Png8", "image: The file extension `.Png8` was not recognized as an image format"},
        {"face.\xff", "image: The file extension `.\xef\xbf\xbd` was not recognized as an image format"},
        {"face", "image: The image format could not be determined"},
        {".png", "image: The image format could not be determined"},
        {"face.", "image: The image format could not be determined"},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        test::write_file(path, png_bytes);
        EXPECT_EQ(open_error(path), c.message) << c.name;
    }
    // The contents are never looked at: a PNG named .APNG decodes, a JPEG named .png does not.
    test::write_file(dir / "face.APNG", png_bytes);
    EXPECT_EQ(Frame::open(dir / "face.APNG").data, (std::vector<std::uint8_t>{1, 1, 1}));
    write_jpeg(dir / "photo.jpg", 8, 8, 3, JCS_RGB, repeat({1, 2, 3}, 64));
    test::write_file(dir / "photo.png", test::read_file(dir / "photo.jpg"));
    EXPECT_EQ(open_error(dir / "photo.png"), "image: Not a PNG file");
}

TEST(ImageFile, FileIsOpenedBeforeTheExtensionCounts) {
    TempDir dir;
    for (const char* name : {"missing.png", "missing.gif", "missing.xyz", "missing"}) {
        EXPECT_EQ(open_error(dir / name), "image: No such file or directory (os error 2)") << name;
    }
    std::filesystem::create_directory(dir / "folder.jpg");
    std::filesystem::create_directory(dir / "folder.png");
    // A trailing "/." names the folder itself, extension and all; "." alone has no extension.
    for (const char* name : {"folder.jpg", "folder.png", "folder.png/", "folder.png/.", "folder.png/./", "folder.png/./."}) {
        EXPECT_EQ(open_error(dir / name), "image: Is a directory (os error 21)") << name;
    }
    EXPECT_EQ(open_error(dir / "folder.png" / ".."), "image: The image format could not be determined");
    EXPECT_EQ(open_error("."), "image: The image format could not be determined");
    EXPECT_EQ(open_error("./."), "image: The image format could not be determined");
}

TEST(ImageFile, TruncatedAndEmptyFiles) {
    TempDir dir;
    PngImage image = png(32, 32, PNG_COLOR_TYPE_RGB, 8, {});
    for (std::size_t i = 0; i < 32 * 32 * 3; ++i) {
        image.pixels.push_back(static_cast<std::uint8_t>(i * 97));
    }
    write_png(dir / "full.png", image);
    std::vector<std::uint8_t> noise;
    for (std::size_t i = 0; i < 64 * 64 * 3; ++i) {
        noise.push_back(static_cast<std::uint8_t>((i * 2654435761u) >> 13));
    }
    write_jpeg(dir / "full.jpg", 64, 64, 3, JCS_RGB, noise);
    const std::string png = test::read_file(dir / "full.png");
    const std::string jpg = test::read_file(dir / "full.jpg");

    const struct {
        std::string name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"empty.png", "", "image: unexpected end of file"},
        {"empty.jpg", "", "image: Empty input file"},
        {"header.png", png.substr(0, 40), "image: unexpected end of file"},
        {"half.png", png.substr(0, png.size() / 2), "image: unexpected end of file"},
        {"half.jpg", jpg.substr(0, jpg.size() / 2), "image: Premature end of input file"},
        {"soi.jpg", jpg.substr(0, 2), "image: Premature end of input file"},
    };
    for (const auto& c : cases) {
        test::write_file(dir / c.name, c.bytes);
        EXPECT_EQ(open_error(dir / c.name), c.message) << c.name;
    }
    // A JPEG missing only its end-of-image marker still has every row.
    test::write_file(dir / "no_eoi.jpg", jpg.substr(0, jpg.size() - 2));
    EXPECT_EQ(Frame::open(dir / "no_eoi.jpg").data, Frame::open(dir / "full.jpg").data);
}

// Small files built to cost much or to pass for whole pictures. Each is refused without touching
// more memory than a tiny picture does, whatever its headers claim.
TEST(ImageFile, HostileAndCutFilesAreRefused) {
    TempDir dir;
    std::vector<std::uint8_t> noise;
    for (std::size_t i = 0; i < 64 * 64 * 3; ++i) {
        noise.push_back(static_cast<std::uint8_t>((i * 2654435761u) >> 13));
    }
    const auto jpeg_bytes = [&](const char* name, JpegCoding coding, const std::vector<jpeg_scan_info>& script = {}) {
        write_jpeg(dir / name, 64, 64, 3, JCS_RGB, noise, coding, script);
        return test::read_file(dir / name);
    };
    const std::string baseline_jpg = jpeg_bytes("baseline.jpg", JpegCoding::Baseline);
    const std::string progressive = jpeg_bytes("progressive.jpg", JpegCoding::Progressive);  // 10 scans
    const std::string per_component = jpeg_bytes("per_component.jpg", JpegCoding::ScanPerComponent);
    const std::string arithmetic = jpeg_bytes("arithmetic.jpg", JpegCoding::Arithmetic);
    write_jpeg(dir / "grey_progressive.jpg", 64, 64, 1, JCS_GRAYSCALE, noise, JpegCoding::Progressive);
    const std::string grey_progressive = test::read_file(dir / "grey_progressive.jpg");  // 6 scans, one component
    // Scan scripts, one scan a row: {components in the scan, {their indices}, Ss, Se, Ah, Al}.
    const std::string dc_per_component =
        jpeg_bytes("dc_per_component.jpg", JpegCoding::Script,
                   {{1, {0}, 0, 0, 0, 0}, {1, {1}, 0, 0, 0, 0}, {1, {2}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0},
                    {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0}});
    // Everything before the n-th scan header (n from 1).
    const auto before_scan = [](const std::string& jpg, int n) {
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) {
            at = jpg.find("\xff\xda", i == 0 ? 0 : at + 2);
        }
        EXPECT_NE(at, std::string::npos);
        return jpg.substr(0, at);
    };
    const std::string eoi = "\xff\xd9";
    const std::string header = png_grey_header(2, 2);
    const std::string claims_2gib = be32(0x7fffffff);
    const struct {
        std::string name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"text.png", header + claims_2gib + "tEXtabcd", "image: unexpected end of file"},
        {"ztext.png", header + claims_2gib + "zTXtabcd", "image: unexpected end of file"},
        {"itext.png", header + claims_2gib + "iTXtabcd", "image: unexpected end of file"},
        {"idat_past_end.png", header + be32(100000) + "IDAT\x78\x9c", "image: unexpected end of file"},
        {"rows_missing.png", png_grey_header(2, 4096) + png_grey_data({"ab", "cd"}), "image: Not enough image data"},
        // 1263665316 x 1824726041 is 2^61 + 4 pixels: at 8 bytes each, 2^64 + 32 bytes, which wraps to 32.
        {"pixel_bytes_wrap.png",
         png_header(1263665316, 1824726041, 16, PNG_COLOR_TYPE_RGBA) + png_chunk("IDAT", "\x78\x9c"),
         "image: Memory limit exceeded"},
        {"half_eoi.jpg", baseline_jpg.substr(0, baseline_jpg.size() / 2) + eoi, "image: Premature end of input file"},
        {"rows_missing.jpg", with_jpeg_size(baseline_jpg, 64, 8192), "image: Premature end of input file"},
        {"two_of_ten_scans.jpg", before_scan(progressive, 3), "image: Premature end of input file"},
        {"grey_two_of_six_scans.jpg", before_scan(grey_progressive, 3), "image: Premature end of input file"},
        {"luma_dc_only_eoi.jpg", before_scan(dc_per_component, 2) + eoi, "image: Premature end of input file"},
        {"luma_scan_only.jpg", before_scan(per_component, 2), "image: Premature end of input file"},
        {"luma_scan_only_eoi.jpg", before_scan(per_component, 2) + eoi, "image: Premature end of input file"},
        {"half_arithmetic.jpg", arithmetic.substr(0, arithmetic.size() / 2), "image: Premature end of input file"},
    };
    test::write_file(dir / "tiny.png", header + png_grey_data({"ab", "cd"}));
    const std::uint64_t baseline = decode_in_child(dir / "tiny.png").peak_rss;
    for (const auto& c : cases) {
        test::write_file(dir / c.name, c.bytes);
        const ChildDecode decoded = decode_in_child(dir / c.name);
        EXPECT_EQ(decoded.outcome, c.message) << c.name;
        EXPECT_LT(decoded.peak_rss, baseline + (32u << 20)) << c.name;
    }
    // Whole, they decode: the same chunks beside the pixels are passed over; every way of
    // splitting a JPEG into scans gives one picture, also without the end-of-image marker or with
    // stray bytes before a marker (which some cameras write).
    using namespace std::string_view_literals;
    test::write_file(dir / "chunks.png", header + png_chunk("tEXt", "Title\0face"sv) + png_chunk("gAMA", be32(45455)) +
                                             png_chunk("zTXt", "Note\0\0garbage"sv) + png_grey_data({"ab", "cd"}));
    EXPECT_EQ(Frame::open(dir / "chunks.png").data, (std::vector<std::uint8_t>{'a', 'a', 'a', 'b', 'b', 'b', 'c', 'c', 'c', 'd', 'd', 'd'}));
    const std::vector<std::uint8_t> pixels = Frame::open(dir / "baseline.jpg").data;
    test::write_file(dir / "progressive_no_eoi.jpg", progressive.substr(0, progressive.size() - 2));
    const std::string stray = "\x00\x01";
    test::write_file(dir / "stray.jpg", before_scan(baseline_jpg, 1) + stray + baseline_jpg.substr(before_scan(baseline_jpg, 1).size()));
    test::write_file(dir / "progressive_stray.jpg",
                     before_scan(progressive, 3) + stray + progressive.substr(before_scan(progressive, 3).size()));
    for (const char* name : {"progressive.jpg", "progressive_no_eoi.jpg", "per_component.jpg", "arithmetic.jpg",
                             "stray.jpg", "progressive_stray.jpg"}) {
        EXPECT_EQ(Frame::open(dir / name).data, pixels) << name;
    }
    // A progressive file closed by its own end-of-image marker needs every component's DC, no more:
    // an encoder may stop refining early, which is what a file cut between scans, with the marker
    // after the cut, looks like.
    const struct {
        std::string name;
        std::string bytes;
    } legal[] = {
        {"dc_short.jpg", jpeg_bytes("dc_short.jpg", JpegCoding::Script,
                                    {{3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 63, 0, 0}, {1, {1}, 1, 63, 0, 0},
                                     {1, {2}, 1, 63, 0, 0}})},
        {"luma_ac_band.jpg",
         jpeg_bytes("luma_ac_band.jpg", JpegCoding::Script, {{3, {0, 1, 2}, 0, 0, 0, 0}, {1, {0}, 1, 5, 0, 0}})},
        {"ac_short.jpg", jpeg_bytes("ac_short.jpg", JpegCoding::Script,
                                    {{3, {0, 1, 2}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 1}, {1, {1}, 1, 63, 0, 1},
                                     {1, {2}, 1, 63, 0, 1}})},
        {"two_of_ten_scans_eoi.jpg", before_scan(progressive, 3) + eoi},
        {"nine_of_ten_scans_eoi.jpg", before_scan(progressive, 10) + eoi},
        {"dc_scans_eoi.jpg", before_scan(dc_per_component, 4) + eoi},
    };
    for (const auto& c : legal) {
        test::write_file(dir / c.name, c.bytes);
        EXPECT_EQ(decode_in_child(dir / c.name).outcome, "decoded 64x64") << c.name;
    }
}

// A header that asks for more than 512 MiB of decoded pixels is refused before any pixel buffer is
// allocated (run under the sanitizer build, a 10 GiB allocation would abort); exactly 512 MiB is
// allowed and then fails on the missing data.
TEST(ImageFile, DecodedSizeLimitIsCheckedFromTheHeader) {
    TempDir dir;
    const auto png_header_only = [&](const std::string& name, std::uint32_t w, std::uint32_t h, int depth, int type) {
        // The header and the start of a zlib stream in one IDAT chunk, then the file ends.
        std::FILE* f = std::fopen((dir / name).c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
        png_init_io(png, f);
        png_set_IHDR(png, info, w, h, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        const png_byte idat_name[5] = {'I', 'D', 'A', 'T', 0};
        const png_byte zlib_start[2] = {0x78, 0x9c};
        png_write_chunk(png, idat_name, zlib_start, sizeof zlib_start);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
    };
    png_header_only("huge.png", 60000, 60000, 8, PNG_COLOR_TYPE_RGB);
    png_header_only("wide.png", 2147483647, 1, 8, PNG_COLOR_TYPE_GRAY);  // 2 GiB in one row
    png_header_only("over.png", 8192, 8193, 16, PNG_COLOR_TYPE_RGBA);     // 8 bytes per pixel
    png_header_only("at.png", 8192, 8192, 16, PNG_COLOR_TYPE_RGBA);       // exactly 512 MiB
    EXPECT_EQ(open_error(dir / "huge.png"), "image: Memory limit exceeded");
    EXPECT_EQ(open_error(dir / "wide.png"), "image: Memory limit exceeded");
    EXPECT_EQ(open_error(dir / "over.png"), "image: Memory limit exceeded");
    EXPECT_EQ(open_error(dir / "at.png"), "image: unexpected end of file");

    // JPEG frame headers patched onto small files. A file of several scans also needs libjpeg's
    // coefficients for the whole image (2 bytes for each of 64 per 8x8 block), and they count: a
    // 16384 x 16384 grey picture (256 MiB) is let through in one scan, refused in several.
    write_jpeg(dir / "small.jpg", 8, 8, 3, JCS_RGB, repeat({9, 9, 9}, 64));
    write_jpeg(dir / "grey.jpg", 8, 8, 1, JCS_GRAYSCALE, repeat({9}, 64));
    write_jpeg(dir / "grey_progressive.jpg", 8, 8, 1, JCS_GRAYSCALE, repeat({9}, 64), JpegCoding::Progressive);
    test::write_file(dir / "huge.jpg", with_jpeg_size(test::read_file(dir / "small.jpg"), 60000, 60000));
    test::write_file(dir / "one_scan.jpg", with_jpeg_size(test::read_file(dir / "grey.jpg"), 16384, 16384));
    test::write_file(dir / "scans.jpg", with_jpeg_size(test::read_file(dir / "grey_progressive.jpg"), 16384, 16384));
    EXPECT_EQ(open_error(dir / "huge.jpg"), "image: Memory limit exceeded");
    EXPECT_EQ(open_error(dir / "one_scan.jpg"), "image: Premature end of input file");
    EXPECT_EQ(open_error(dir / "scans.jpg"), "image: Memory limit exceeded");
    // Every component's coefficients count. 10000 x 10000 in colour at 4:2:0 (libjpeg's default
    // sampling): 300 MB of pixels, and coefficients of 200 MB for luma and 50 MB for each chroma
    // component; the pixels with any one component's coefficients stay under the limit.
    write_jpeg(dir / "colour_progressive.jpg", 8, 8, 3, JCS_RGB, repeat({9, 9, 9}, 64), JpegCoding::Progressive);
    test::write_file(dir / "scans_420.jpg",
                     with_jpeg_size(test::read_file(dir / "colour_progressive.jpg"), 10000, 10000));
    EXPECT_EQ(open_error(dir / "scans_420.jpg"), "image: Memory limit exceeded");
}

// ---- memory -------------------------------------------------------------------------------------

// Decoding holds the frame and a row or so of scratch, whatever the layout: an interlaced RGB
// picture just under the 512 MiB limit, a few hundred KB on disk, peaks within a quarter of its
// RGB size above what a tiny picture takes. A whole decoded copy beside the frame would double it.
TEST(ImageFile, PeakMemoryStaysNearTheFrameSize) {
    constexpr std::uint32_t side = 13377;  // 13377 * 13377 * 3 bytes: just under 512 MiB
    TempDir dir;
    {
        std::FILE* f = std::fopen((dir / "big.png").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) {
            FAIL() << "libpng failed to write the fixture";
        }
        png_init_io(png, f);
        // One flat colour, run-length coded: fast to write, about 1000:1.
        png_set_compression_strategy(png, Z_RLE);
        png_set_filter(png, 0, PNG_FILTER_NONE);
        png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<std::uint8_t> row(side * 3, 90);
        const int passes = png_set_interlace_handling(png);
        for (int pass = 0; pass < passes; ++pass) {
            for (std::uint32_t y = 0; y < side; ++y) {
                png_write_row(png, row.data());
            }
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
    }
    ASSERT_LT(std::filesystem::file_size(dir / "big.png"), 1u << 20);
    write_png(dir / "tiny.png", png(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}));

    const std::uint64_t baseline = decode_in_child(dir / "tiny.png").peak_rss;
    const ChildDecode big = decode_in_child(dir / "big.png");
    const std::uint64_t rgb_size = std::uint64_t{side} * side * 3;
    EXPECT_EQ(big.outcome, "decoded 13377x13377");
    EXPECT_LT(big.peak_rss, baseline + rgb_size + rgb_size / 4)
        << "baseline " << (baseline >> 20) << " MiB, RGB " << (rgb_size >> 20) << " MiB";
}

// ---- writing ------------------------------------------------------------------------------------

TEST(ImageFile, WritePngRoundTripsAndReportsFailures) {
    TempDir dir;
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < 5 * 3 * 3; ++i) {
        rgb.push_back(static_cast<std::uint8_t>(i * 11));
    }
    write_png_rgb(dir / "crop.png", rgb, 5, 3);
    const Frame back = Frame::open(dir / "crop.png");
    EXPECT_EQ(back.cols, 5u);
    EXPECT_EQ(back.rows, 3u);
    EXPECT_EQ(back.data, rgb);

    const auto write_error = [&](const std::filesystem::path& path, std::span<const std::uint8_t> px,
                                 std::uint32_t w, std::uint32_t h) -> std::string {
        try {
            write_png_rgb(path, px, w, h);
        } catch (const FaceError& e) {
            EXPECT_EQ(e.kind(), FaceError::Kind::Image);
            return e.display();
        }
        return "no error";
    };
    EXPECT_EQ(write_error(dir / "no" / "such" / "dir.png", rgb, 5, 3),
              "image: No such file or directory (os error 2)");
    EXPECT_EQ(write_error(dir / "short.png", rgb, 5, 4),
              "image: pixel buffer of 45 bytes does not hold a 5x4 RGB image");
    EXPECT_FALSE(std::filesystem::exists(dir / "short.png"));
    EXPECT_EQ(write_error(dir / "empty.png", {}, 0, 0), "image: Invalid IHDR data");
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.png"));  // refused before the file is created
}

TEST(ImageFile, WritePngReportsAFullDisk) {
    if (!std::filesystem::exists("/dev/full")) {
        FAIL() << "/dev/full is needed to provoke a write error";
    }
    std::vector<std::uint8_t> rgb(64 * 64 * 3, 7);
    try {
        write_png_rgb("/dev/full", rgb, 64, 64);
        FAIL() << "writing to /dev/full succeeded";
    } catch (const FaceError& e) {
        EXPECT_EQ(e.display(), "image: No space left on device (os error 28)");
    }
}

// ---- real photos --------------------------------------------------------------------------------

// Width and height straight from the file's header bytes (PNG IHDR, JPEG start-of-frame).
std::pair<std::uint32_t, std::uint32_t> header_size(const std::string& bytes) {
    const auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(i))); };
    if (bytes.compare(1, 3, "PNG") == 0) {
        return {(u8(16) << 24) | (u8(17) << 16) | (u8(18) << 8) | u8(19),
                (u8(20) << 24) | (u8(21) << 16) | (u8(22) << 8) | u8(23)};
    }
    std::size_t i = 2;
    while (i + 9 < bytes.size()) {
        const std::uint32_t marker = u8(i + 1);
        const std::uint32_t length = (u8(i + 2) << 8) | u8(i + 3);
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            return {(u8(i + 7) << 8) | u8(i + 8), (u8(i + 5) << 8) | u8(i + 6)};
        }
        i += 2 + length;
    }
    return {0, 0};
}

TEST(ImageFile, RealPhotosDecodeAtTheirHeaderSize) {
    for (const char* name : {"obama/obama_small.jpg", "multi/obama_and_biden.jpg", "noface/view.jpg",
                             "noface/no_face.png", "alex_lacamoire/alex-lacamoire.png", "kit_harington/john1.jpeg",
                             "nicolas_cage/aligned/img3_aligned.jpg"}) {
        const auto path = test::faces_path(name);
        const auto [w, h] = header_size(test::read_file(path));
        const Frame frame = Frame::open(path);
        EXPECT_EQ(frame.cols, w) << name;
        EXPECT_EQ(frame.rows, h) << name;
        EXPECT_GT(w, 0u) << name;
        EXPECT_EQ(frame.data.size(), static_cast<std::size_t>(w) * h * 3) << name;
    }
}

}  // namespace
}  // namespace korvo
