#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class QImage;

// Rows of heights and their tables.
using TIntArray = std::int32_t[]; // a row of heights, by column
using PIntArray = std::int32_t*;  // start of a TIntArray
using TPIntArray = PIntArray[];   // row starts, by row
using PPIntArray = PIntArray*;

// A 24-bit pixel in memory order.
struct TRGBTriple {
    std::uint8_t Blue;
    std::uint8_t Green;
    std::uint8_t Red;
};
static_assert(sizeof(TRGBTriple) == 3);

using TRGBArray = TRGBTriple[]; // a row of pixels, by column
using PRGBArray = TRGBTriple*;  // start of a TRGBArray
using TPRGBArray = PRGBArray[]; // row starts, by row
using PPRGBArray = PRGBArray*;

// A 24-bit blue-green-red picture as the effect walks it: the top row's address and the signed distance
// from one row to the next, which is negative when the rows are stored bottom row first.
struct TBitmapRows {
    std::uint8_t* Row0 = nullptr;
    std::ptrdiff_t RowStep = 0;
    int Width = 0;
    int Height = 0;
};

// Damping in per cent, 1..99.
using TWaterDamping = std::uint8_t;

// Gives a random integer from 0 to n - 1.
using TRandomSource = std::function<int(int n)>;

// Ripple simulator: a height field with one cell per picture pixel, advanced one step per frame, through
// which a source picture is drawn into a destination picture. Integer arithmetic only; a frame allocates
// nothing.
class TWaterEffect {
public:
    TWaterEffect();
    explicit TWaterEffect(TRandomSource ARandom);
    virtual ~TWaterEffect();

    TWaterEffect(const TWaterEffect&) = delete;
    TWaterEffect& operator=(const TWaterEffect&) = delete;

    // A zero or negative width or height leaves an empty effect without buffers.
    void SetSize(int AWidth, int AHeight);
    void ClearWater();

    // Adds AHeight to the disc of radius ARadius around column x, row y, clipped to the field. A coordinate
    // outside the field is replaced by a random one that keeps the whole disc inside; when the field is too
    // narrow for that, or the radius is negative, nothing is added.
    void Blob(int x, int y, int ARadius, int AHeight);

    // One step of the surface, then Src drawn through it into Dst. Pictures smaller than the field are
    // left undrawn. The QImage form converts a picture to Format_BGR888 first when it is in another format.
    void Render(const TBitmapRows& Src, const TBitmapRows& Dst);
    void Render(QImage& Src, QImage& Dst);

    TWaterDamping Damping() const { return FDamping; }
    void SetDamping(int ADamping); // values outside 1..99 are ignored

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    // The current and the previous field, row after row; empty without a size.
    std::span<const std::int32_t> Heights() const;
    std::span<const std::int32_t> PreviousHeights() const;

private:
    friend class TestWaterEffect; // drives the two halves of a frame separately

    void StepHeights();
    void RefractImage(const TBitmapRows& Src, const TBitmapRows& Dst);

    int FWidth = 0;
    int FHeight = 0;
    std::vector<std::int32_t> FBuff1; // current heights
    std::vector<std::int32_t> FBuff2; // previous heights, overwritten by the next step
    std::vector<PIntArray> FScanLine1;
    std::vector<PIntArray> FScanLine2;
    std::vector<PRGBArray> FScanLineSrc;
    TWaterDamping FDamping = 20;
    TRandomSource FRandom;
};
