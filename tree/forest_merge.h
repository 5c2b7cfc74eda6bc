#pragma once

#include <vector>

#include "tree/random_forest.h"

// Gathers the trees of forests grown apart (on different samples, as on the
// workers of a cluster) into one forest. merged keeps its own configuration
// and receives copies of every tree, in the order of forests, then of each
// forest's trees; it predicts as one forest whose trees are all of theirs.
//
// Every forest must be fitted on the same feature count and merged's n_trees
// must equal their total tree count; otherwise std::invalid_argument is
// thrown and merged is left as it was. The class count becomes the largest
// of the forests' (a forest whose samples lack the largest class has fewer).
void merge_forests(RandomForestClassification& merged,
                   const std::vector<const RandomForestClassification*>& forests);
