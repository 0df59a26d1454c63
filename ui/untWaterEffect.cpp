#include "ui/untWaterEffect.h"

#include "ui/Random.h"

#include <QImage>

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Blob draws its random places from this range.
constexpr int RandomPlaceRange = 32767;

// One row of a step. up, mid and down are the current rows above, at and below (an edge row stands in for
// the missing one); next holds the previous heights and receives the new ones. The edge columns are done
// apart so that the interior loop has no clamping.
void stepRow(const std::int32_t* up, const std::int32_t* mid, const std::int32_t* down, std::int32_t* next,
             int width, int factor) {
    const auto cell = [&](int left, int c, int right) {
        const std::int32_t sum =
            up[left] + up[c] + up[right] + mid[left] + mid[right] + down[left] + down[c] + down[right];
        next[c] = ((sum / 4 - next[c]) * factor) / 256;
    };
    if (width == 1) {
        cell(0, 0, 0);
        return;
    }
    cell(0, 0, 1);
    for (int c = 1; c < width - 1; ++c) {
        cell(c - 1, c, c + 1);
    }
    cell(width - 2, width - 1, width - 1);
}

// ClampTable[b - dx + MaxShift] is byte b lowered by dx and clamped to 0..255, for dx in -MaxShift..MaxShift;
// a larger shift clamps every byte to the same end. One lookup per byte is cheaper than two comparisons.
constexpr int MaxShift = 256;
constexpr auto ClampTable = [] {
    std::array<std::uint8_t, 256 + 2 * MaxShift> table{};
    for (int i = 0; i < int(table.size()); ++i) {
        table[i] = static_cast<std::uint8_t>(std::clamp(i - MaxShift, 0, 255));
    }
    return table;
}();

// The current rows above, at and below one row; an edge row stands in for the missing one.
struct HeightRows {
    const std::int32_t* up;
    const std::int32_t* mid;
    const std::int32_t* down;
};

// Pixel x of row y from the source pixel that the slope (dx, dy) points at, lowered by dx, or from its own
// source pixel when that place lies outside.
inline void refractPixel(const PPRGBArray srcRows, const PRGBArray dst, int x, int y, int dx, int dy,
                         unsigned width, unsigned height) {
    // Negative places wrap to large unsigned values, so one comparison per axis suffices.
    const auto sx = static_cast<unsigned>(x + dx);
    const auto sy = static_cast<unsigned>(y + dy);
    if ((dx | dy) == 0) {
        // A level spot shows its own pixel unchanged; most of the surface is level most of the time.
        dst[x] = srcRows[y][x];
    } else if (sx < width && sy < height) {
        const TRGBTriple s = srcRows[sy][sx];
        const std::uint8_t* shifted = ClampTable.data() + MaxShift - std::clamp(dx, -MaxShift, MaxShift);
        dst[x] = {shifted[s.Blue], shifted[s.Green], shifted[s.Red]};
    } else {
        dst[x] = srcRows[y][x];
    }
}

// As stepRow: the edge columns apart, so that the interior needs no clamping of neighbours.
void refractRow(HeightRows rows, const PPRGBArray srcRows, const PRGBArray dst, int y, int width,
                int height) {
    const auto w = static_cast<unsigned>(width);
    const auto h = static_cast<unsigned>(height);
    const auto [up, mid, down] = rows;
    if (width == 1) {
        refractPixel(srcRows, dst, 0, y, 0, up[0] - down[0], w, h);
        return;
    }
    refractPixel(srcRows, dst, 0, y, mid[0] - mid[1], up[0] - down[0], w, h);
    for (int x = 1; x < width - 1; ++x) {
        refractPixel(srcRows, dst, x, y, mid[x - 1] - mid[x + 1], up[x] - down[x], w, h);
    }
    refractPixel(srcRows, dst, width - 1, y, mid[width - 2] - mid[width - 1], up[width - 1] - down[width - 1],
                 w, h);
}

TBitmapRows rowsOf(QImage& picture) {
    return {picture.bits(), picture.bytesPerLine(), picture.width(), picture.height()};
}

} // namespace

TWaterEffect::TWaterEffect() : TWaterEffect(RandomInt) {
}

TWaterEffect::TWaterEffect(TRandomSource ARandom) : FRandom(std::move(ARandom)) {
}

TWaterEffect::~TWaterEffect() = default;

void TWaterEffect::SetSize(int AWidth, int AHeight) {
    if (AWidth <= 0 || AHeight <= 0) {
        AWidth = 0;
        AHeight = 0;
    }
    FWidth = AWidth;
    FHeight = AHeight;
    const auto cells = static_cast<std::size_t>(FWidth) * static_cast<std::size_t>(FHeight);
    // Fresh vectors rather than resize, so that a size of 0 really releases the memory.
    FBuff1 = std::vector<std::int32_t>(cells);
    FBuff2 = std::vector<std::int32_t>(cells);
    FScanLine1 = std::vector<PIntArray>(static_cast<std::size_t>(FHeight));
    FScanLine2 = std::vector<PIntArray>(static_cast<std::size_t>(FHeight));
    FScanLineSrc = std::vector<PRGBArray>(static_cast<std::size_t>(FHeight));
    ClearWater();
    for (int row = 0; row < FHeight; ++row) {
        FScanLine1[row] = FBuff1.data() + static_cast<std::ptrdiff_t>(row) * FWidth;
        FScanLine2[row] = FBuff2.data() + static_cast<std::ptrdiff_t>(row) * FWidth;
    }
}

void TWaterEffect::ClearWater() {
    std::fill(FBuff1.begin(), FBuff1.end(), 0);
    std::fill(FBuff2.begin(), FBuff2.end(), 0);
}

void TWaterEffect::Blob(int x, int y, int ARadius, int AHeight) {
    if (ARadius < 0) {
        return;
    }
    // The random place keeps the whole disc inside: columns ARadius + 1 .. FWidth - ARadius - 1.
    const auto randomPlace = [&](int extent, int& place) {
        const long long span = static_cast<long long>(extent) - 2LL * ARadius - 1;
        if (span <= 0) {
            return false;
        }
        place = static_cast<int>(FRandom(RandomPlaceRange) % span) + ARadius + 1;
        return true;
    };
    if ((x < 0 || x > FWidth - 1) && !randomPlace(FWidth, x)) {
        return;
    }
    if ((y < 0 || y > FHeight - 1) && !randomPlace(FHeight, y)) {
        return;
    }
    const long long radiusSquared = static_cast<long long>(ARadius) * ARadius;
    const int left = -std::min(x, ARadius);
    const int right = std::min(ARadius, FWidth - 1 - x);
    const int top = -std::min(y, ARadius);
    const int bottom = std::min(ARadius, FHeight - 1 - y);
    for (int j = top; j <= bottom; ++j) {
        const PIntArray row = FScanLine1[y + j];
        for (int i = left; i <= right; ++i) {
            if (static_cast<long long>(i) * i + static_cast<long long>(j) * j <= radiusSquared) {
                row[x + i] += AHeight;
            }
        }
    }
}

void TWaterEffect::Render(const TBitmapRows& Src, const TBitmapRows& Dst) {
    StepHeights();
    RefractImage(Src, Dst);
}

void TWaterEffect::Render(QImage& Src, QImage& Dst) {
    for (QImage* picture : {&Src, &Dst}) {
        if (picture->format() != QImage::Format_BGR888) {
            picture->convertTo(QImage::Format_BGR888);
        }
    }
    Render(rowsOf(Src), rowsOf(Dst));
}

void TWaterEffect::SetDamping(int ADamping) {
    if (ADamping >= 1 && ADamping <= 99) {
        FDamping = static_cast<TWaterDamping>(ADamping);
    }
}

std::span<const std::int32_t> TWaterEffect::Heights() const {
    return FBuff1;
}

std::span<const std::int32_t> TWaterEffect::PreviousHeights() const {
    return FBuff2;
}

void TWaterEffect::StepHeights() {
    const int factor = ((100 - FDamping) * 256) / 100;
    for (int row = 0; row < FHeight; ++row) {
        stepRow(FScanLine1[std::max(row - 1, 0)], FScanLine1[row], FScanLine1[std::min(row + 1, FHeight - 1)],
                FScanLine2[row], FWidth, factor);
    }
    std::swap(FBuff1, FBuff2);
    std::swap(FScanLine1, FScanLine2);
}

void TWaterEffect::RefractImage(const TBitmapRows& Src, const TBitmapRows& Dst) {
    if (FWidth == 0 || Src.Width < FWidth || Src.Height < FHeight || Dst.Width < FWidth ||
        Dst.Height < FHeight) {
        return;
    }
    for (int row = 0; row < FHeight; ++row) {
        FScanLineSrc[row] = reinterpret_cast<PRGBArray>(Src.Row0 + row * Src.RowStep);
    }
    std::uint8_t* dstRow = Dst.Row0;
    for (int y = 0; y < FHeight; ++y, dstRow += Dst.RowStep) {
        refractRow({FScanLine1[std::max(y - 1, 0)], FScanLine1[y], FScanLine1[std::min(y + 1, FHeight - 1)]},
                   FScanLineSrc.data(), reinterpret_cast<PRGBArray>(dstRow), y, FWidth, FHeight);
    }
}
