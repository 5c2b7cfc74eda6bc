#pragma once

#include <cstddef>
#include <vector>

// Combining the two-class models of a one-vs-one classifier over K classes.
// The P = K (K - 1) / 2 pairs (i, j), i < j, come in the order (0, 1),
// (0, 2), ..., (0, K-1), (1, 2), ...; a pair's decision value is positive
// for class i and its probability is P(class i | class i or j).

// Per sample and class: the votes the pairs give it (a pair whose decision
// value is exactly 0 votes for j), and the one-vs-rest score: the votes plus
// the class's summed confidences s mapped to s / (3 (|s| + 1)), which lies
// strictly inside (-1/3, 1/3) and so only breaks ties between equal votes.
// decisions: n x P row-major; votes and scores: n x K row-major.
void one_vs_one_votes(const std::vector<double>& decisions, std::size_t n, std::size_t classes,
                      std::vector<double>& votes, std::vector<double>& scores);

// Class probabilities coupled from the pairwise ones by the second method of
// Wu, Lin and Weng (2004), "Probability estimates for multi-class
// classification by pairwise coupling": p minimises
// sum over pairs of (r_ji p_i - r_ij p_j)^2 on the simplex, found by their
// fixed-point iteration. Pairwise probabilities are first clipped to
// [1e-7, 1 - 1e-7]. pairwise: n x P row-major; returns n x K row-major, each
// row summing to 1. Samples run in parallel; each is computed alone, so the
// result does not depend on the thread count.
std::vector<double> couple_pairwise_probabilities(const std::vector<double>& pairwise,
                                                  std::size_t n, std::size_t classes);
