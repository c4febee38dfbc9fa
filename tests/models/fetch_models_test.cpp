// scripts/fetch-models.sh with --from: the network sources cannot be reached from the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* const MODELS[] = {"yunet.onnx", "auraface.onnx", "minifasnet_v2.onnx"};

// A copy of the script in a scratch checkout, so that it installs into that checkout's models/.
struct Checkout {
    test::TempDir root;
    Checkout() {
        fs::create_directories(root / "scripts");
        fs::copy_file(test::source_dir() / "scripts" / "fetch-models.sh", root / "scripts/fetch-models.sh");
    }
    test::RunResult fetch(const std::string& from) const {
        return test::run_program({"bash", (root / "scripts/fetch-models.sh").string(), "--from", from});
    }
    fs::path model(const std::string& name) const { return root / "models" / name; }
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "models")) ++n;
        return n;
    }
};

TEST(FetchModels, CopiesVerifiedModelsAndIsIdempotent) {
    const Checkout co;
    const test::RunResult first = co.fetch(test::models_dir().string());
    ASSERT_EQ(first.status, 0) << first.err;
    for (const char* name : MODELS) {
        EXPECT_EQ(test::read_file(co.model(name)), test::read_file(test::models_dir() / name)) << name;
    }
    EXPECT_EQ(co.entries(), 3u);  // no temporary left behind

    const test::RunResult again = co.fetch(test::models_dir().string());
    ASSERT_EQ(again.status, 0) << again.err;
    for (const char* name : MODELS) EXPECT_THAT(again.err, HasSubstr(std::string(name) + " is already installed"));
}

TEST(FetchModels, ReplacesADamagedModel) {
    const Checkout co;
    fs::create_directories(co.root / "models");
    test::write_file(co.model("auraface.onnx"), "truncated");
    const test::RunResult r = co.fetch(test::models_dir().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(co.model("auraface.onnx")), test::read_file(test::models_dir() / "auraface.onnx"));
}

TEST(FetchModels, WrongChecksumLeavesTheInstalledFileAlone) {
    const Checkout co;
    const test::TempDir source;
    for (const char* name : MODELS) fs::copy_file(test::models_dir() / name, source / name);
    fs::permissions(source / "yunet.onnx", fs::perms::owner_write, fs::perm_options::add);
    test::write_file(source / "yunet.onnx", "not the detector");
    fs::create_directories(co.root / "models");
    test::write_file(co.model("yunet.onnx"), "old");

    const test::RunResult r = co.fetch(source.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("yunet.onnx has sha256"));
    EXPECT_EQ(test::read_file(co.model("yunet.onnx")), "old");
    EXPECT_EQ(co.entries(), 1u);  // stopped at the first model, nothing partial left
}

TEST(FetchModels, MissingSourceFails) {
    const Checkout co;
    const test::TempDir empty;
    const test::RunResult r = co.fetch(empty.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("yunet.onnx does not exist"));
    EXPECT_FALSE(fs::exists(co.model("yunet.onnx")));
}

}  // namespace
}  // namespace korvo
