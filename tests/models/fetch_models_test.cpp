// scripts/fetch-models.sh with --from, and with stand-ins for download tools that cannot reach
// their sources (the network is out of the tests' reach); scripts/prepare-embedder.py on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const char* const MODELS[] = {"yunet.onnx", "auraface.onnx", "minifasnet_v2.onnx"};

// A copy of the scripts in a scratch checkout, so that they install into that checkout's models/.
struct Checkout {
    test::TempDir root;
    Checkout() {
        fs::create_directories(root / "scripts");
        for (const char* script : {"fetch-models.sh", "prepare-embedder.py"}) {
            fs::copy_file(test::source_dir() / "scripts" / script, root / "scripts" / script);
        }
    }
    test::RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
        std::vector<std::string> argv = {"bash", (root / "scripts/fetch-models.sh").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program(argv, env);
    }
    test::RunResult fetch(const std::string& from) const { return run({"--from", from}); }
    fs::path model(const std::string& name) const { return root / "models" / name; }
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "models")) ++n;
        return n;
    }
    // The names in models/ in byte order, or nothing when there is no models/ at all.
    std::optional<std::vector<std::string>> models_folder() const {
        if (!fs::exists(root / "models")) return std::nullopt;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root / "models")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// curl and npm that fail the way they do when their source cannot be reached.
struct Offline {
    test::TempDir bin;
    Offline() {
        test::write_file(bin / "curl", "#!/bin/sh\necho 'curl: (6) Could not resolve host' >&2\nexit 6\n");
        test::write_file(bin / "npm", "#!/bin/sh\necho 'npm error code EAI_AGAIN' >&2\nexit 1\n");
        for (const char* tool : {"curl", "npm"}) {
            fs::permissions(bin / tool, fs::perms::owner_exec, fs::perm_options::add);
        }
    }
    std::vector<std::string> env() const {
        const char* path = std::getenv("PATH");
        return {"PATH=" + bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")};
    }
};

// The models as published, or as another checkout holds them (the embedder already prepared): the
// same files are installed, the ones that the tests run.
TEST(FetchModels, CopiesVerifiedModelsAndIsIdempotent) {
    for (const fs::path& source : {test::shared_path("models"), test::models_dir()}) {
        SCOPED_TRACE(source.string());
        const Checkout co;
        const test::RunResult first = co.fetch(source.string());
        ASSERT_EQ(first.status, 0) << first.err;
        for (const char* name : MODELS) {
            EXPECT_EQ(test::read_file(co.model(name)), test::read_file(test::models_dir() / name)) << name;
        }
        EXPECT_EQ(co.entries(), 3u);  // no temporary left behind

        const test::RunResult again = co.fetch(source.string());
        ASSERT_EQ(again.status, 0) << again.err;
        for (const char* name : MODELS) {
            EXPECT_THAT(again.err, HasSubstr(std::string(name) + " is already installed"));
        }
    }
}

// A damaged embedder, and the one that an earlier version of the script installed as published.
TEST(FetchModels, ReplacesADamagedOrUnpreparedEmbedder) {
    for (const std::string& installed :
         {std::string("truncated"), test::read_file(test::shared_path("models/auraface.onnx"))}) {
        const Checkout co;
        fs::create_directories(co.root / "models");
        test::write_file(co.model("auraface.onnx"), installed);
        const test::RunResult r = co.fetch(test::shared_path("models").string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(test::read_file(co.model("auraface.onnx")), test::read_file(test::models_dir() / "auraface.onnx"));
    }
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

// A run that fails leaves models/ as it found it: no folder when there was none (an empty or
// incomplete ./models would hide the tool's default models folder), and no model of a set that it
// could not complete.
TEST(FetchModels, FailedRunLeavesModelsAsFound) {
    using Names = std::vector<std::string>;
    const Offline offline;
    const test::TempDir empty, altered, yunet_only;
    for (const char* name : MODELS) fs::copy_file(test::models_dir() / name, altered / name);
    fs::permissions(altered / "auraface.onnx", fs::perms::owner_write, fs::perm_options::add);
    test::write_file(altered / "auraface.onnx", "not the embedder");
    fs::copy_file(test::models_dir() / "yunet.onnx", yunet_only / "yunet.onnx");
    // A python without the onnx package, which the embedder's preparation needs.
    const test::TempDir bare;
    test::write_file(bare / "python3", "#!/bin/sh\necho \"ModuleNotFoundError: No module named 'onnx'\" >&2\nexit 1\n");
    fs::permissions(bare / "python3", fs::perms::owner_exec, fs::perm_options::add);
    const std::vector<std::string> no_onnx = {"KORVO_PYTHON=" + (bare / "python3").string()};

    enum class Before { Absent, Empty, Yunet };
    struct Case {
        const char* name;
        Before before;
        std::string from;  // empty: download, through the offline stand-ins
        std::optional<Names> after;
        std::vector<std::string> env = {};
    };
    const Case cases[] = {
        {"unreachable source", Before::Absent, "", std::nullopt},
        {"source without the models", Before::Absent, empty.path().string(), std::nullopt},
        {"altered second model", Before::Absent, altered.path().string(), std::nullopt},
        {"one model of three", Before::Absent, yunet_only.path().string(), std::nullopt},
        {"folder found empty", Before::Empty, empty.path().string(), Names{}},
        {"model found in place", Before::Yunet, "", Names{"yunet.onnx"}},
        {"embedder that cannot be prepared", Before::Absent, test::shared_path("models").string(), std::nullopt,
         no_onnx},
        {"embedder that cannot be prepared, model in place", Before::Yunet, test::shared_path("models").string(),
         Names{"yunet.onnx"}, no_onnx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Checkout co;
        if (c.before != Before::Absent) fs::create_directories(co.root / "models");
        if (c.before == Before::Yunet) fs::copy_file(test::models_dir() / "yunet.onnx", co.model("yunet.onnx"));

        const test::RunResult r = c.from.empty() ? co.run({}, offline.env()) : co.run({"--from", c.from}, c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr("fetch-models: "));
        EXPECT_EQ(co.models_folder(), c.after);
    }
}

TEST(FetchModels, HelpAndUsageErrors) {
    const Checkout co;
    const test::RunResult help = co.run({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("scripts/fetch-models.sh --from DIR"));
    EXPECT_EQ(help.err, "");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--frm", "x"}, {"--from"}}) {
        const test::RunResult r = co.run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_THAT(r.err, HasSubstr("(see --help)"));
    }
    EXPECT_EQ(co.models_folder(), std::nullopt);
}

// scripts/prepare-embedder.py run by hand, without fetch-models.sh's own checksum of its output:
// any input but the published embedder is refused by its checksum, before a byte is written.
TEST(PrepareEmbedder, RefusesAnyInputButThePublishedEmbedder) {
    std::string damaged = test::read_file(test::shared_path("models/auraface.onnx"));
    damaged[damaged.size() / 2] ^= 0x01;  // one bit of a weight, which loads and prepares as well
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"another model", test::read_file(test::shared_path("models/yunet.onnx"))},
        {"a damaged copy", damaged},
        {"the embedder already prepared", test::read_file(test::models_dir() / "auraface.onnx")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        test::write_file(dir / "published.onnx", c.bytes);
        fs::create_directory(dir / "out");
        const test::RunResult r =
            test::run_program({KORVO_PYTHON, (test::source_dir() / "scripts/prepare-embedder.py").string(),
                               (dir / "published.onnx").string(), (dir / "out" / "auraface.onnx").string()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err,
                    MatchesRegex("prepare-embedder: auraface\\.onnx has sha256 [0-9a-f]{64}, expected [0-9a-f]{64}\n"));
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
}

}  // namespace
}  // namespace korvo
