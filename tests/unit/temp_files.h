// Small file helpers for the tests that work on real files in a temporary folder.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

inline void Make(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
