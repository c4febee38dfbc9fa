// make_seeds <dir>: writes a few tiny PNG and JPEG files, each prefixed with the fuzzer's selector
// byte, as the starting corpus for frame_open_fuzzer.
// clang-format off
#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>
#include <png.h>
// clang-format on

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> gradient(std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 29 + i / 5);
    }
    return out;
}

bool write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int depth, int type,
               int interlace, bool trns) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::fputc(0, f);  // selector: PNG
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, depth, type, interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        png_set_PLTE(png, info, palette, 4);
    }
    if (trns) {
        png_byte alpha[2] = {0, 128};
        png_color_16 colour{0, 1, 2, 3, 1};
        png_set_tRNS(png, info, type == PNG_COLOR_TYPE_PALETTE ? alpha : nullptr,
                     type == PNG_COLOR_TYPE_PALETTE ? 2 : 0, type == PNG_COLOR_TYPE_PALETTE ? nullptr : &colour);
    }
    png_write_info(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<std::uint8_t> pixels = gradient(row_bytes * h);
    if (type == PNG_COLOR_TYPE_PALETTE) {
        for (auto& b : pixels) {
            b &= depth == 8 ? 3 : 0x33;  // indices within the 4-colour palette
        }
    }
    std::vector<png_bytep> rows;
    for (std::uint32_t y = 0; y < h; ++y) {
        rows.push_back(pixels.data() + y * row_bytes);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

bool write_jpeg(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int components,
                J_COLOR_SPACE space, bool progressive) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::fputc(1, f);  // selector: JPEG
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    if (progressive) {
        jpeg_simple_progression(&cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::vector<std::uint8_t> pixels = gradient(static_cast<std::size_t>(w) * h * components);
    for (std::uint32_t y = 0; y < h; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(y) * w * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <corpus-dir>\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    bool ok = true;
    ok &= write_png(dir / "grey1.png", 9, 3, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, false);
    ok &= write_png(dir / "grey8_trns.png", 4, 4, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, true);
    ok &= write_png(dir / "grey_alpha16.png", 3, 2, 16, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE, false);
    ok &= write_png(dir / "palette4_trns.png", 5, 3, 4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, true);
    ok &= write_png(dir / "rgb8_adam7.png", 11, 9, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, false);
    ok &= write_png(dir / "rgba16.png", 3, 3, 16, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, false);
    ok &= write_jpeg(dir / "rgb.jpg", 16, 16, 3, JCS_RGB, false);
    ok &= write_jpeg(dir / "progressive.jpg", 24, 8, 3, JCS_RGB, true);
    ok &= write_jpeg(dir / "grey.jpg", 8, 9, 1, JCS_GRAYSCALE, false);
    ok &= write_jpeg(dir / "cmyk.jpg", 8, 8, 4, JCS_CMYK, false);
    if (!ok) {
        std::fprintf(stderr, "make_seeds: could not write the corpus in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
