#include "tree/majority_vote.h"

#include <unordered_map>

namespace {

// A fresh map gets 13 buckets at its first insertion and keeps them up to 13
// keys; keys 0 .. 12 then have a bucket each, and a key entering an empty
// bucket is linked at the front of the iteration order. For such labels the
// map is therefore iterated in the reverse order of the labels' first votes,
// which a small array reproduces without allocating.
constexpr int first_bucket_count = 13;

int vote_through_map(const int* votes, int count) {
    std::unordered_map<int, int> tally;
    for (int t = 0; t < count; ++t) ++tally[votes[t]];
    int best_label = 0;
    int best_votes = 0;
    for (const auto& [label, label_votes] : tally) {
        if (label_votes > best_votes) {
            best_label = label;
            best_votes = label_votes;
        }
    }
    return best_label;
}

}  // namespace

int majority_vote(const int* votes, int count) {
    int tally[first_bucket_count] = {};
    int first_seen[first_bucket_count];
    int distinct = 0;
    for (int t = 0; t < count; ++t) {
        const int label = votes[t];
        if (label < 0 || label >= first_bucket_count) return vote_through_map(votes, count);
        if (tally[label]++ == 0) first_seen[distinct++] = label;
    }
    int best_label = 0;
    int best_votes = 0;
    for (int k = distinct - 1; k >= 0; --k) {
        const int label = first_seen[k];
        if (tally[label] > best_votes) {
            best_label = label;
            best_votes = tally[label];
        }
    }
    return best_label;
}
