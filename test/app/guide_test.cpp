// The scripting guide beside the README stays true: each of its examples is
// run in the host as a reader would run it, and prints what the guide says it
// prints; the options it lists are the host's.
#include <support/sync_test_server.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

using namespace tessel;

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Block {
    std::string info; // the word after the opening fence
    std::string text;
    int line;
};

// The fenced blocks of a Markdown text, in order.
std::vector<Block> fenced_blocks(const std::string& markdown)
{
    std::vector<Block> blocks;
    std::istringstream in(markdown);
    std::string line;
    int number = 0;
    Block* open = nullptr;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
                continue;
            }
            blocks.push_back({line.substr(3), "", number});
            open = &blocks.back();
            continue;
        }
        if (open)
            open->text += line + "\n";
    }
    return blocks;
}

const std::string guide_path = std::string(TESSEL_TEST_BUNDLES) + "/../../../SCRIPTING.md";

// The host's exit status and output for `args`, run in `dir`.
std::string run_host(const test::TempDir& dir, const std::string& args, int& exit_code, std::string& err)
{
    std::string command = "cd '" + dir.path() + "' && '" + std::string(TESSEL_APP) + "' " + args + " >'" +
                          dir.path("out") + "' 2>'" + dir.path("err") + "'";
    int status = std::system(command.c_str());
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    err = read_file(dir.path("err"));
    return read_file(dir.path("out"));
}

// Every ```js block is followed by the ```output block of what it prints. An
// example that synchronises talks to "127.0.0.1:9080", which here is a
// loopback sync server the test starts. The examples run side by side, each
// in its own directory.
TEST(Guide, EveryExamplePrintsWhatTheGuideSays)
{
    struct Example {
        const Block* code = nullptr;
        const Block* output = nullptr;
        std::unique_ptr<test::TempDir> dir;
        std::future<std::string> out;
        int exit_code = -1;
        std::string err;
    };
    std::vector<Block> blocks = fenced_blocks(read_file(guide_path));
    std::unique_ptr<test::SyncTestServer> server;
    std::vector<Example> examples;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].info != "js")
            continue;
        ASSERT_TRUE(i + 1 < blocks.size() && blocks[i + 1].info == "output")
            << "SCRIPTING.md:" << blocks[i].line << ": an example without its output";
        std::string source = blocks[i].text;
        for (size_t at = source.find("127.0.0.1:9080"); at != std::string::npos;
             at = source.find("127.0.0.1:9080", at)) {
            if (!server)
                server = std::make_unique<test::SyncTestServer>();
            source.replace(at, 14, "127.0.0.1:" + std::to_string(server->port()));
        }
        Example& example = examples.emplace_back();
        example.code = &blocks[i];
        example.output = &blocks[i + 1];
        example.dir = std::make_unique<test::TempDir>();
        std::ofstream(example.dir->path("example.js")) << source;
    }
    for (Example& example : examples) {
        example.out = std::async(std::launch::async, [&example] {
            return run_host(*example.dir, "--documents Documents --bundle example.js --exit-when-idle",
                            example.exit_code, example.err);
        });
    }
    for (Example& example : examples) {
        SCOPED_TRACE("SCRIPTING.md:" + std::to_string(example.code->line));
        std::string out = example.out.get();
        EXPECT_EQ(example.exit_code, 0) << example.err;
        EXPECT_EQ(out, example.output->text) << example.err;
    }
    EXPECT_GE(examples.size(), 8u);
}

// The guide shows the host's help as `tessel-app --help` prints it.
TEST(Guide, TheHostsHelpIsTheOneShown)
{
    std::string shown;
    for (const Block& block : fenced_blocks(read_file(guide_path))) {
        const std::string command = "$ tessel-app --help\n";
        if (block.text.rfind(command, 0) == 0)
            shown = block.text.substr(command.size());
    }
    ASSERT_FALSE(shown.empty()) << "the guide shows no help";
    test::TempDir dir;
    int exit_code;
    std::string err;
    EXPECT_EQ(run_host(dir, "--help", exit_code, err), shown);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(err, "");
}

} // namespace
