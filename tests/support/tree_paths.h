#pragma once
// The source and build folders of the build that made this program, for tests,
// benchmarks and fuzz targets (link zubo_tree_paths). The folders live in one
// object of each build tree (tree_paths.cpp), so every other object compiles the
// same in any checkout and the compiler cache serves them all.
#include <string>

namespace zubo_tree {
const char* source_dir();
const char* binary_dir();
}  // namespace zubo_tree

#define ZUBO_SOURCE_DIR std::string(zubo_tree::source_dir())
#define ZUBO_BINARY_DIR std::string(zubo_tree::binary_dir())
