#include <random>
#include <unordered_map>
#include <vector>

#include "tests/native/check.h"
#include "tree/majority_vote.h"

namespace {

// The vote as counted in a fresh std::unordered_map and scanned in its order.
int vote_in_fresh_map(const std::vector<int>& votes) {
    std::unordered_map<int, int> tally;
    for (const int vote : votes) ++tally[vote];
    int best_label = 0;
    int best_votes = 0;
    for (const auto& entry : tally) {
        if (entry.second > best_votes) {
            best_label = entry.first;
            best_votes = entry.second;
        }
    }
    return best_label;
}

}  // namespace

NATIVE_TEST(majority_vote_ties_follow_map_order) {
    CHECK(majority_vote(std::vector<int>{2, 0, 0}.data(), 3) == 0);
    CHECK(majority_vote(std::vector<int>{0, 1}.data(), 2) == 1);
    CHECK(majority_vote(std::vector<int>{1, 0}.data(), 2) == 0);
    CHECK(majority_vote(nullptr, 0) == 0);
    // A single negative label never beats the starting label 0 with 0 votes
    // unless it has votes: it has one here.
    CHECK(majority_vote(std::vector<int>{-3}.data(), 1) == -3);
}

NATIVE_TEST(majority_vote_matches_a_fresh_unordered_map) {
    std::mt19937 engine(11);
    for (const int labels : {2, 3, 5, 13, 14, 40}) {
        std::uniform_int_distribution<int> label(labels > 13 ? -2 : 0, labels - 1);
        std::uniform_int_distribution<int> count(1, 30);
        for (int trial = 0; trial < 2000; ++trial) {
            std::vector<int> votes(static_cast<std::size_t>(count(engine)));
            for (int& vote : votes) vote = label(engine);
            CHECK(majority_vote(votes.data(), static_cast<int>(votes.size())) ==
                  vote_in_fresh_map(votes));
        }
    }
}
