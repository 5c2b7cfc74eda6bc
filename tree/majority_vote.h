#pragma once

// The label with the most votes among count votes. Votes are counted in a
// fresh std::unordered_map<int, int> (label -> votes), whose entries are then
// scanned from the beginning starting from label 0 with 0 votes, a label
// taking over only with strictly more votes: ties go to the tied label the
// map's iteration order reaches first.
int majority_vote(const int* votes, int count);
