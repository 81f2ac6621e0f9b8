/*
 * Holds the folder paths of this build tree, compiled into this object alone.
 */
#include "tests/support/tree_paths.h"

namespace zubo_tree {
const char* source_dir() { return ZUBO_TREE_SOURCE_DIR; }
const char* binary_dir() { return ZUBO_TREE_BINARY_DIR; }
}  // namespace zubo_tree
