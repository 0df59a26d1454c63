#pragma once

// The program's one uniform generator.
int RandomInt(int n); // 0 .. n - 1; 0 when n is not positive

// Seeds the generator from a high-resolution clock, so that every run draws differently. Called once at
// start.
void SeedRandom();
