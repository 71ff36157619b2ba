// Replays a fuzz target without libFuzzer: every file of the corpus folders
// given on the command line, then a fixed series of mutations of them (and
// of random bytes), so that a run is repeatable.  Linked with libFuzzer's
// runtime (the sanitizer build, KADO_REPLAY_LIBFUZZER), the same program
// fuzzes: libFuzzer's options on the command line (-max_total_time=30 and
// the like) hand the whole run to libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#ifdef KADO_REPLAY_LIBFUZZER
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*test_one_input)(const uint8_t* data, size_t size));
#endif

namespace {

void read_inputs(const std::string& path, std::vector<std::string>& inputs)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        DIR* dir = opendir(path.c_str());
        if (!dir) return;
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            read_inputs(path + "/" + name, inputs);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(const std::string& input)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef KADO_REPLAY_LIBFUZZER
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-') return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
#endif
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i)
        read_inputs(argv[i], inputs);
    if (inputs.empty()) inputs.push_back(std::string());
    for (const auto& input : inputs)
        run(input);

    const char* rounds_env = std::getenv("KADO_FUZZ_ROUNDS");
    long rounds = rounds_env ? std::strtol(rounds_env, nullptr, 10) : 3000;
    std::mt19937 random(12345);
    for (long round = 0; round < rounds; ++round) {
        std::string input = inputs[random() % inputs.size()];
        int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 6) {
                case 0:  // flip a byte
                    if (!input.empty())
                        input[random() % input.size()] = static_cast<char>(random());
                    break;
                case 1:  // insert a byte
                    input.insert(
                        input.begin() + (input.empty() ? 0 : random() % (input.size() + 1)),
                        static_cast<char>(random()));
                    break;
                case 2:  // cut the tail
                    if (!input.empty()) input.resize(random() % input.size());
                    break;
                case 3:  // duplicate a slice
                    if (!input.empty()) {
                        size_t at = random() % input.size();
                        size_t len = 1 + random() % std::min<size_t>(input.size() - at, 64);
                        input.insert(at, input.substr(at, len));
                    }
                    break;
                case 4:  // an extreme 32-bit value
                    if (input.size() >= 4) {
                        static const uint32_t values[] = {0, 0xffffffffu, 0x7fffffffu, 0x80000000u,
                                                          0xffffu};
                        uint32_t v = values[random() % 5];
                        size_t at = random() % (input.size() - 3);
                        for (int b = 0; b < 4; ++b)
                            input[at + b] = static_cast<char>(v >> (8 * b));
                    }
                    break;
                default:  // random bytes
                    input.append(random() % 16, static_cast<char>(random()));
                    break;
            }
        }
        if (input.size() > (1u << 20)) input.resize(1u << 20);
        run(input);
    }
    std::printf("replayed %zu inputs and %ld mutations\n", inputs.size(), rounds);
    return 0;
}
