#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. everything under AddressSanitizer + UBSan (UI tests on Qt's offscreen platform),
#   2. the engine tests again under ThreadSanitizer,
#   3. the Debian package: built from a plain Release build, unpacked and checked (scripts/check-package.sh),
#   4. the handshake fuzzer, the datagram header fuzzer and the PROXY header fuzzer, each for a bounded time
#      from its corpus in tests/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
UDP_FUZZ_SECONDS=${UDP_FUZZ_SECONDS:-30}
PROXY_FUZZ_SECONDS=${PROXY_FUZZ_SECONDS:-20}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Adds up ctest's "N tests failed out of M" lines for the summary at the end.
count_tests() {
  awk '/tests passed, [0-9]+ tests failed out of/ {failed += $4; total += $NF}
       END {printf "%d %d\n", total - failed, failed}' "$logs"/ctest-*.log
}

echo "== AddressSanitizer + UBSan build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANEL_SANITIZE="address;undefined" \
  -DORVANEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" --timeout 300) \
  | tee "$logs/ctest-asan.log"

echo "== ThreadSanitizer build (engine)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANEL_SANITIZE=thread \
  -DORVANEL_BUILD_UI=OFF -DORVANEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs"
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -L engine -j "$jobs" --timeout 300) | tee "$logs/ctest-tsan.log"

echo "== Debian package"
bash scripts/check-package.sh | tee "$logs/package.log"

echo "== Handshake fuzzer (${FUZZ_SECONDS}s)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DORVANEL_FUZZ=ON -DORVANEL_BUILD_UI=OFF -DORVANEL_BUILD_TESTS=OFF \
  -DORVANEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_handshake fuzz_udp_header fuzz_proxy_header
mkdir "$logs/corpus"
cp tests/fuzz/corpus/* "$logs/corpus"/
build/fuzz/bin/fuzz_handshake -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 "$logs/corpus" tests/fuzz/corpus
echo "Fuzzer: ${FUZZ_SECONDS}s without a crash"

echo "== Datagram header fuzzer (${UDP_FUZZ_SECONDS}s)"
mkdir "$logs/corpus_udp"
cp tests/fuzz/corpus_udp/* "$logs/corpus_udp"/
build/fuzz/bin/fuzz_udp_header -max_total_time="$UDP_FUZZ_SECONDS" -rss_limit_mb=2048 "$logs/corpus_udp" \
  tests/fuzz/corpus_udp
echo "Datagram header fuzzer: ${UDP_FUZZ_SECONDS}s without a crash"

echo "== PROXY header fuzzer (${PROXY_FUZZ_SECONDS}s)"
mkdir "$logs/corpus_proxy"
cp tests/fuzz/corpus_proxy/* "$logs/corpus_proxy"/
build/fuzz/bin/fuzz_proxy_header -max_total_time="$PROXY_FUZZ_SECONDS" -rss_limit_mb=2048 "$logs/corpus_proxy" \
  tests/fuzz/corpus_proxy
echo "PROXY header fuzzer: ${PROXY_FUZZ_SECONDS}s without a crash"

read -r passed failed < <(count_tests)
read -r package_passed package_failed < <(awk '/^Package checks:/ {print $3, $5}' "$logs/package.log")
passed=$((passed + package_passed))
failed=$((failed + package_failed))
echo "Summary: ${passed} passed, ${failed} failed"
