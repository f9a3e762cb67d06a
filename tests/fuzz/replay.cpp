// Feeds a fuzz target every file of the folders (or the files) named on the command line, in
// name order, as the fuzzer replays inputs. Built in every configuration, so that ctest keeps
// each committed input passing with or without libFuzzer.
//
// With --mutate N, it then runs N more inputs, each a committed input changed in a few random
// places (bytes overwritten, inserted, removed, runs repeated). The random numbers start from
// the generator's fixed default state, so every run tries the same inputs in the same order:
// CI passes or fails for a reason, never by luck. With --keep FILE, each input is written there
// before it runs, so the one that stopped the run is at hand.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void run(const std::string &input, const char *keep)
{
    if (keep) {
        std::ofstream file(keep, std::ios::binary | std::ios::trunc);
        file.write(input.data(), std::streamsize(input.size()));
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

std::string mutate(std::string input, std::mt19937 &random)
{
    const int changes = 1 + int(random() % 8);
    for (int i = 0; i < changes; ++i) {
        const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        const char byte = char(random() % 256);
        switch (random() % 4) {
        case 0:
            if (at < input.size())
                input[at] = byte;
            break;
        case 1:
            input.insert(input.begin() + std::ptrdiff_t(at), byte);
            break;
        case 2:
            if (at < input.size())
                input.erase(at, 1 + random() % 4);
            break;
        default:
            if (at < input.size())
                input.insert(at, input.substr(at, 1 + random() % 16));
            break;
        }
    }
    // Inputs stay as short as the fuzzer's own.
    if (input.size() > 4200)
        input.resize(4200);
    return input;
}

} // namespace

int main(int argc, char *argv[])
{
    long mutations = 0;
    const char *keep = nullptr;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mutate") == 0 && i + 1 < argc) {
            mutations = std::strtol(argv[++i], nullptr, 10);
            continue;
        }
        if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            keep = argv[++i];
            continue;
        }
        const fs::path path(argv[i]);
        if (fs::is_directory(path)) {
            for (const auto &entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
            }
        } else if (fs::is_regular_file(path)) {
            inputs.push_back(path);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 1;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::vector<std::string> corpus;
    for (const fs::path &input : inputs) {
        corpus.push_back(readFile(input));
        std::printf("%s (%zu bytes)\n", input.filename().c_str(), corpus.back().size());
        std::fflush(stdout);
        run(corpus.back(), keep);
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    std::mt19937 random;
    for (long i = 0; i < mutations; ++i) {
        // Now and then a changed input joins the corpus, so that changes build on changes.
        std::string input = mutate(corpus[random() % corpus.size()], random);
        run(input, keep);
        if (random() % 16 == 0)
            corpus.push_back(std::move(input));
    }
    if (mutations > 0)
        std::printf("%ld changed inputs run\n", mutations);
    return 0;
}
