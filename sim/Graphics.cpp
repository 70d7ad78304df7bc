// The simulated screen: one graphics mode, a frame buffer the tests read, and Blt as firmware answers it.
#include <cstddef>
#include <type_traits>

#include "sim/Internal.h"

namespace sim {

namespace {

// The protocol record comes first, so the services find their screen from the This pointer.
struct GraphicsBox {
  EFI_GRAPHICS_OUTPUT_PROTOCOL Proto;
  Graphics *Owner;
};
// Owner casts a protocol pointer straight to a GraphicsBox, which holds only while Proto sits at
// offset 0 of a standard-layout type. A member placed ahead of Proto stops the build here instead
// of making the services read a wrong Owner.
static_assert(std::is_standard_layout_v<GraphicsBox> && offsetof(GraphicsBox, Proto) == 0);

} // namespace

struct Graphics::Impl {
  GraphicsBox Box{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  // Row by row from the top, with no padding between rows. Mode publishes the address of this
  // storage as the frame buffer, so the vector must not reallocate after the constructor has
  // filled Mode.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels;
  size_t BltCalls = 0;
};

struct GraphicsServices {
  static Graphics *Owner(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
    // A null This becomes a null Graphics, which each service turns into EFI_INVALID_PARAMETER.
    return This ? reinterpret_cast<GraphicsBox *>(This)->Owner : nullptr;
  }

  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
    Graphics *G = Owner(This);
    if (!G || !SizeOfInfo || !Info || ModeNumber != 0) {
      return EFI_INVALID_PARAMETER;
    }
    *SizeOfInfo = sizeof G->P->Info;
    *Info = &G->P->Info;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
    Graphics *G = Owner(This);
    if (!G) {
      return EFI_INVALID_PARAMETER;
    }
    if (ModeNumber != 0) {
      return EFI_UNSUPPORTED;
    }
    // Assigning the same number of pixels reuses the storage, so the frame buffer address in Mode
    // stays valid.
    G->P->Pixels.assign(G->P->Pixels.size(), EFI_GRAPHICS_OUTPUT_BLT_PIXEL{}); // a mode set clears the screen
    return EFI_SUCCESS;
  }

  // Rectangles wholly on the screen only; the buffer's rows are Delta bytes apart (0: Width pixels).
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX, UINTN SourceY,
                               UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
    Graphics *G = Owner(This);
    // A screen-to-screen move is the one operation that never touches Buffer, so only there may it
    // be null.
    if (!G || Width == 0 || Height == 0 || Operation >= EfiGraphicsOutputBltOperationMax ||
        (Operation != EfiBltVideoToVideo && Buffer == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    const UINTN ScreenWidth = G->P->Info.HorizontalResolution, ScreenHeight = G->P->Info.VerticalResolution;
    auto OnScreen = [&](UINTN X, UINTN Y) { return X + Width <= ScreenWidth && Y + Height <= ScreenHeight; };
    const bool FromVideo = Operation == EfiBltVideoToBltBuffer || Operation == EfiBltVideoToVideo;
    const bool ToVideo = Operation != EfiBltVideoToBltBuffer;
    // Source coordinates lie on the screen only when reading from it, and destination coordinates
    // only when writing to it. On the buffer side they are offsets into Buffer, whose size is not
    // known here, so the caller must supply enough rows.
    if ((FromVideo && !OnScreen(SourceX, SourceY)) || (ToVideo && !OnScreen(DestinationX, DestinationY))) {
      return EFI_INVALID_PARAMETER;
    }
    // Converts bytes to pixels, since Buffer is indexed by pixel. With 4-byte pixels, a Delta of
    // 256 gives a Stride of 64.
    const UINTN Stride =
        (Delta == 0 ? Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) : Delta) / sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> &Pixels = G->P->Pixels;
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Copy;
    if (Operation == EfiBltVideoToVideo) {
      Copy = Pixels; // overlapping rectangles move as a whole
    }
    for (UINTN Row = 0; Row < Height; ++Row) {
      for (UINTN Column = 0; Column < Width; ++Column) {
        // Index of the destination pixel on the screen. On a 640-wide screen, destination (10, 2)
        // at Row 1, Column 3 gives 3 * 640 + 13 = 1933. A read into Buffer does not use it.
        const UINTN Video = (DestinationY + Row) * ScreenWidth + DestinationX + Column;
        switch (Operation) {
          case EfiBltVideoFill:
            // A fill repeats the first pixel of Buffer, and the source coordinates and Delta play
            // no part.
            Pixels[Video] = Buffer[0];
            break;
          case EfiBltBufferToVideo:
            Pixels[Video] = Buffer[(SourceY + Row) * Stride + SourceX + Column];
            break;
          case EfiBltVideoToBltBuffer:
            Buffer[(DestinationY + Row) * Stride + DestinationX + Column] =
                Pixels[(SourceY + Row) * ScreenWidth + SourceX + Column];
            break;
          // Only EfiBltVideoToVideo is left here. It reads from the snapshot, because Pixels may
          // already hold moved pixels where the rectangles overlap.
          default:
            Pixels[Video] = Copy[(SourceY + Row) * ScreenWidth + SourceX + Column];
            break;
        }
      }
    }
    // Rejected calls return earlier, so the count covers completed transfers only.
    ++G->P->BltCalls;
    return EFI_SUCCESS;
  }
};

// The order matters: Pixels must have its final size before Mode records its address and byte
// count.
Graphics::Graphics(UINT32 Width, UINT32 Height) : P(std::make_unique<Impl>()) {
  P->Info = {0, Width, Height, PixelBlueGreenRedReserved8BitPerColor, {}, Width};
  // The cast widens the product before it is formed, so large dimensions do not wrap at 32 bits.
  P->Pixels.assign((size_t)Width * Height, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{});
  P->Mode = {1,
             0,
             &P->Info,
             sizeof P->Info,
             (EFI_PHYSICAL_ADDRESS)(uintptr_t)P->Pixels.data(),
             P->Pixels.size() * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL)};
  P->Box.Proto = {GraphicsServices::QueryMode, GraphicsServices::SetMode, GraphicsServices::Blt, &P->Mode};
  // The services come back to this address, so the object must stay where it is while its protocol
  // is in use.
  P->Box.Owner = this;
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Graphics::~Graphics() = default;

EFI_GRAPHICS_OUTPUT_PROTOCOL *Graphics::Protocol() { return &P->Box.Proto; }
UINT32 Graphics::Width() const { return P->Info.HorizontalResolution; }
UINT32 Graphics::Height() const { return P->Info.VerticalResolution; }
size_t Graphics::BltCalls() const { return P->BltCalls; }

UINT32 Graphics::Pixel(UINT32 X, UINT32 Y) const {
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel = P->Pixels.at((size_t)Y * Width() + X);
  // Packs to 0xRRGGBB and drops the reserved byte: red 0x12, green 0x34, blue 0x56 give 0x123456.
  return (UINT32)Pixel.Red << 16 | (UINT32)Pixel.Green << 8 | Pixel.Blue;
}

} // namespace sim
