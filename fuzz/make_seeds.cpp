// make_seeds <dir>: writes a few tiny PNG and JPEG files, each prefixed with the fuzzer's selector
// byte, as the starting corpus for frame_open_fuzzer: one of every layout the decoders handle, and
// damaged or hostile ones (cut short or between scans, headers claiming more than the file holds).
// clang-format off
#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>
// clang-format on

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Byte i is (i * 29 + i / 5) cut to 8 bits, so i = 6 gives 174 + 1 = 175. The content varies but
// is the same on every run, so the filters and compressors get data that is not flat.
std::vector<std::uint8_t> gradient(std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 29 + i / 5);
    }
    return out;
}

// Writes selector byte 0, which makes the fuzzer name the file .png, and then a libpng-encoded w x
// h image. It returns false if the file cannot be opened, if libpng reports an error, or if fclose
// fails.
bool write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int depth, int type,
               int interlace, bool trns) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::fputc(0, f);  // selector: PNG
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp back to this point; the structs and the file are released
    // there and false is returned.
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
    // For a palette image, tRNS gives entries 0 and 1 the alphas 0 and 128. For any other colour
    // type it gives a single transparent colour key taken from colour instead.
    if (trns) {
        png_byte alpha[2] = {0, 128};
        png_color_16 colour{0, 1, 2, 3, 1};
        png_set_tRNS(png, info, type == PNG_COLOR_TYPE_PALETTE ? alpha : nullptr,
                     type == PNG_COLOR_TYPE_PALETTE ? 2 : 0, type == PNG_COLOR_TYPE_PALETTE ? nullptr : &colour);
    }
    png_write_info(png, info);
    // This is read after png_write_info, so it accounts for depth and channels. For example, 9
    // pixels of 1-bit grey need 2 bytes.
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<std::uint8_t> pixels = gradient(row_bytes * h);
    if (type == PNG_COLOR_TYPE_PALETTE) {
        for (auto& b : pixels) {
            // At depth 8 each byte is one index, kept to 0..3. At depth 4 each byte holds two
            // indices, and 0x33 keeps both nibbles within 0..3, so 0xAF becomes 0x23.
            b &= depth == 8 ? 3 : 0x33;  // indices within the 4-colour palette
        }
    }
    // One pointer per row into the contiguous buffer. png_write_image does the Adam7 passes itself
    // when the image is interlaced.
    std::vector<png_bytep> rows;
    for (std::uint32_t y = 0; y < h; ++y) {
        rows.push_back(pixels.data() + y * row_bytes);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// Writes the selector byte and then the raw bytes. fclose runs even when a write failed, and both
// results decide success.
bool save(const std::filesystem::path& path, char selector, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written = std::fputc(selector, f) != EOF && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

enum class Coding { Baseline, Progressive, ScanPerComponent, Arithmetic };

// Compresses a gradient image into a malloc'd memory buffer through jpeg_mem_dest. The standard
// libjpeg error manager exits the process on a fatal error rather than returning.
std::string jpeg_bytes(std::uint32_t w, std::uint32_t h, int components, J_COLOR_SPACE space, Coding coding) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    // This must stay alive until compression finishes, because cinfo.scan_info points into it.
    // Zero-initialisation leaves Ss, Ah and Al at 0.
    jpeg_scan_info scans[MAX_COMPONENTS] = {};
    if (coding == Coding::Progressive) {
        jpeg_simple_progression(&cinfo);
    } else if (coding == Coding::ScanPerComponent) {
        // Each scan holds one component over coefficients 0..63. This gives a sequential file that
        // is not interleaved, with one scan per component.
        for (int i = 0; i < components; ++i) {
            scans[i].comps_in_scan = 1;
            scans[i].component_index[0] = i;
            scans[i].Se = DCTSIZE2 - 1;
        }
        cinfo.scan_info = scans;
        cinfo.num_scans = components;
    } else if (coding == Coding::Arithmetic) {
        cinfo.arith_code = TRUE;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::vector<std::uint8_t> pixels = gradient(static_cast<std::size_t>(w) * h * components);
    for (std::uint32_t y = 0; y < h; ++y) {
        // JSAMPROW is a non-const pointer, so the cast is needed; libjpeg only reads the input
        // rows.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(y) * w * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The buffer from jpeg_mem_dest belongs to the caller. It is copied into the string and then
    // freed with free.
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

bool write_jpeg(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int components,
                J_COLOR_SPACE space, Coding coding) {
    // Selector 1 makes the fuzzer name the file .jpg.
    return save(path, 1, jpeg_bytes(w, h, components, space, coding));
}

// Everything before the n-th scan header (n from 1).
std::string before_scan(const std::string& jpg, int n) {
    // Each search starts 2 bytes past the previous match. If there are fewer than n markers, at
    // becomes npos and substr returns the whole string. Entropy-coded data stuffs every 0xFF with
    // 0x00, so FF DA matches only real scan headers.
    std::size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; ++i) {
        at = jpg.find("\xff\xda", i == 0 ? 0 : at + 2);
    }
    return jpg.substr(0, at);
}

// The JPEG with the height in its (baseline or progressive) frame header replaced.
std::string with_height(std::string jpg, std::uint16_t height) {
    // Walks the marker segments from offset 2, just past SOI. Bytes at+2..at+3 give the segment
    // length, which counts the length bytes themselves. In SOF0 or SOF2 the precision byte comes
    // next and the height sits at at+5..at+6. If neither header is found, the JPEG is returned
    // unchanged.
    for (std::size_t at = 2; at + 9 < jpg.size();) {
        const auto marker = static_cast<unsigned char>(jpg[at + 1]);
        if (marker == 0xc0 || marker == 0xc2) {
            jpg[at + 5] = static_cast<char>(height >> 8);
            jpg[at + 6] = static_cast<char>(height & 0xff);
            break;
        }
        at += 2 + ((static_cast<unsigned char>(jpg[at + 2]) << 8) | static_cast<unsigned char>(jpg[at + 3]));
    }
    return jpg;
}

// Big-endian, so 13 becomes 00 00 00 0D.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Signature and header of a 2 x 2 RGB picture, then a chunk header claiming `length` bytes and the
// first two of them.
std::string png_claiming(const char* type, std::uint32_t length) {
    // The IHDR data describes 2 x 2 pixels, depth 8, colour type 2 and zeros for the remaining
    // fields. Its CRC, computed by zlib over the type and data, is correct. The claimed chunk ends
    // after the two bytes 78 9C, with no CRC.
    const std::string ihdr = std::string("IHDR") + be32(2) + be32(2) + std::string("\x08\x02\x00\x00\x00", 5);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()));
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(static_cast<std::uint32_t>(crc)) + be32(length) +
           type + "\x78\x9c";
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
    ok &= write_jpeg(dir / "rgb.jpg", 16, 16, 3, JCS_RGB, Coding::Baseline);
    ok &= write_jpeg(dir / "progressive.jpg", 24, 8, 3, JCS_RGB, Coding::Progressive);
    ok &= write_jpeg(dir / "grey.jpg", 8, 9, 1, JCS_GRAYSCALE, Coding::Baseline);
    ok &= write_jpeg(dir / "cmyk.jpg", 8, 8, 4, JCS_CMYK, Coding::Baseline);
    ok &= write_jpeg(dir / "per_component.jpg", 16, 16, 3, JCS_RGB, Coding::ScanPerComponent);
    ok &= write_jpeg(dir / "arithmetic.jpg", 16, 16, 3, JCS_RGB, Coding::Arithmetic);

    // Damaged and hostile files.
    ok &= save(dir / "text_bomb.png", 0, png_claiming("tEXt", 0x7fffffff));
    // This claims 100000 bytes of IDAT while only 2 follow. text_bomb above claims about 2 GiB of
    // tEXt in the same way.
    ok &= save(dir / "idat_past_end.png", 0, png_claiming("IDAT", 100000));
    const std::string eoi = "\xff\xd9";
    const std::string baseline = jpeg_bytes(64, 64, 3, JCS_RGB, Coding::Baseline);
    const std::string progressive = jpeg_bytes(32, 32, 3, JCS_RGB, Coding::Progressive);
    const std::string per_component = jpeg_bytes(32, 32, 3, JCS_RGB, Coding::ScanPerComponent);
    // Cut at half the length, inside the entropy data; half_eoi then adds an end-of-image marker
    // after the cut.
    ok &= save(dir / "half.jpg", 1, baseline.substr(0, baseline.size() / 2));
    ok &= save(dir / "half_eoi.jpg", 1, baseline.substr(0, baseline.size() / 2) + eoi);
    // The header claims 4096 rows, while the scan data covers only 64.
    ok &= save(dir / "rows_missing.jpg", 1, with_height(baseline, 4096));
    // The progressive file is cut before its third scan, so only the first two remain.
    ok &= save(dir / "two_scans.jpg", 1, before_scan(progressive, 3));
    ok &= save(dir / "two_scans_eoi.jpg", 1, before_scan(progressive, 3) + eoi);
    // Only the scan of the first component is kept before the end-of-image marker.
    ok &= save(dir / "luma_scan_eoi.jpg", 1, before_scan(per_component, 2) + eoi);
    // Every write is attempted before this check, and any single failure makes the exit status 1.
    if (!ok) {
        std::fprintf(stderr, "make_seeds: could not write the corpus in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
