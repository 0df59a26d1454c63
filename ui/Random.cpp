#include "ui/Random.h"

#include <chrono>
#include <cstdint>
#include <random>

namespace {

std::mt19937& generator() {
    static std::mt19937 engine;
    return engine;
}

} // namespace

int RandomInt(int n) {
    if (n <= 0) {
        return 0;
    }
    return std::uniform_int_distribution<int>(0, n - 1)(generator());
}

void SeedRandom() {
    const auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    generator().seed(static_cast<std::uint32_t>(ticks));
}
