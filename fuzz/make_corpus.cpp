// Writes the seed corpus of the fuzzer: small valid files and crafted ones.
//   korvane-make-corpus FOLDER

#include "Crafted.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvane-make-corpus FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    auto files = korvane::crafted::validFiles();
    for (auto& f : korvane::crafted::craftedFiles())
        files.push_back(std::move(f));
    for (auto& f : korvane::crafted::greyFiles())
        files.push_back(std::move(f));
    for (const auto& f : files) {
        std::ofstream out(folder / ("seed-" + f.name + ".tif"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", f.name.c_str());
            return 1;
        }
    }
    return 0;
}
