// Shared by the fuzz drivers: seeds the corpus that the mutation loop starts from.
#pragma once

#include <string>
#include <vector>

// Each driver defines the seed inputs that resemble valid input.
std::vector<std::string> fuzzSeeds();
