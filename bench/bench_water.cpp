// One frame of the About banner's ripple: a step of the 332 x 71 surface and the drawing through it.
// The frame budget is 70 ms on the UI thread; the aim is 0.1 ms or less.

#include "ui/untWaterEffect.h"

#include <QColor>
#include <QImage>

#include <benchmark/benchmark.h>

namespace {

constexpr int BannerWidth = 332;
constexpr int BannerHeight = 71;

QImage banner() {
    QImage picture(BannerWidth, BannerHeight, QImage::Format_BGR888);
    for (int y = 0; y < BannerHeight; ++y) {
        for (int x = 0; x < BannerWidth; ++x) {
            picture.setPixel(x, y, qRgb(34 + x % 200, 41 + y, 54 + (x * y) % 150));
        }
    }
    return picture;
}

// A surface busier than the dialog's: warmed up with a drop every frame (about a quarter of the cells are
// then off level, where the drawing takes its slower path), then a drop every sixth frame as in the dialog.
void BM_RenderBanner(benchmark::State& state) {
    int draw = 0;
    TWaterEffect water([&draw](int n) { return (draw += 7919) % n; });
    water.SetSize(BannerWidth, BannerHeight);
    QImage src = banner();
    QImage dst(BannerWidth, BannerHeight, QImage::Format_BGR888);
    for (int warm = 0; warm < 200; ++warm) {
        water.Blob(-1, -1, 1, 500);
        water.Render(src, dst);
    }
    int frame = 0;
    for (auto _ : state) {
        if (++frame % 6 == 0) {
            water.Blob(-1, -1, 1, 300);
        }
        water.Render(src, dst);
        benchmark::DoNotOptimize(dst.constBits());
        benchmark::ClobberMemory();
    }
    state.counters["cells"] = benchmark::Counter(
        double(BannerWidth * BannerHeight) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBanner)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
