/* One drawing program, built twice: as a kernel DLL whose Run export the
   real-time kernel calls on a task, and as a console program run under
   Wine. It makes a DIB section, writes pixels at its bits address, draws
   through gdi32, blits and stretches into a second section, and writes a
   transcript of the results and the pixels; it also works out regions,
   mapping and ExtCreatePen's checks, which gdi32 answers by itself. Built
   with -nostdlib as a kernel DLL: the formatting is done by hand. */
typedef void* HANDLE;
typedef unsigned long long u64;

#define API __declspec(dllimport)
API HANDLE CreateCompatibleDC(HANDLE hdc);
API int DeleteDC(HANDLE hdc);
API HANDLE CreateDIBSection(HANDLE hdc, const void* info, unsigned usage, void** bits, HANDLE section,
                            unsigned offset);
API HANDLE SelectObject(HANDLE hdc, HANDLE object);
API int DeleteObject(HANDLE object);
API HANDLE CreateSolidBrush(unsigned colour);
API HANDLE CreatePen(int style, int width, unsigned colour);
API HANDLE ExtCreatePen(unsigned style, unsigned width, const void* brush, unsigned count, const unsigned* styles);
API int Rectangle(HANDLE hdc, int left, int top, int right, int bottom);
API int Polyline(HANDLE hdc, const void* points, int count);
API HANDLE CreateRectRgn(int x1, int y1, int x2, int y2);
API int CombineRgn(HANDLE destination, HANDLE first, HANDLE second, int mode);
API int FillRgn(HANDLE hdc, HANDLE region, HANDLE brush);
API unsigned SetPixel(HANDLE hdc, int x, int y, unsigned colour);
API int BitBlt(HANDLE hdc, int x, int y, int cx, int cy, HANDLE source, int x1, int y1, unsigned rop);
API int StretchBlt(HANDLE hdc, int x, int y, int w, int h, HANDLE source, int xs, int ys, int ws, int hs,
                   unsigned rop);
API int SetStretchBltMode(HANDLE hdc, int mode);
API int GetObjectA(HANDLE object, int size, void* buffer);
API int SetWindowExtEx(HANDLE hdc, int x, int y, void* previous);
API int DPtoLP(HANDLE hdc, void* points, int count);

/* The two macros order the bytes differently: RGB builds a COLORREF for GDI calls, QUAD a pixel as
   it lies in a 32-bit DIB. Pure blue is 0xFF0000 as RGB and 0x0000FF as QUAD, so mixing them up
   swaps red and blue. */
#define RGB(r, g, b) ((unsigned)(r) | (unsigned)(g) << 8 | (unsigned)(b) << 16)
#define QUAD(r, g, b) ((unsigned)(b) | (unsigned)(g) << 8 | (unsigned)(r) << 16)
#define SRCCOPY 0xCC0020u

#include "probe_transcript.h"

/* Collects hex digits from the lowest up, then puts them out in reverse. width is a minimum: 5
   with width 2 gives "05", and a longer value is not cut. A u64 has at most 16 digits, and width
   must not exceed the 17 slots. */
static void putDigits(u64 value, int width) {
  char digits[17];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0 || n < width);
  char out[2] = {0, 0};
  while (n > 0) {
    out[0] = digits[--n];
    put(out);
  }
}

/* A header of a 32-bit DIB (BITMAPINFOHEADER, no colour table). */
static void header(unsigned* info, int width, int height) {
  for (int i = 0; i < 10; ++i) info[i] = 0;
  info[0] = 40;
  info[1] = (unsigned)width;
  /* A negative height makes the DIB top-down, so row 0 comes first in memory and pixel (x, y) is
     at index width * y + x. The drawing steps rely on this. */
  info[2] = (unsigned)height;
  /* Two 16-bit fields share this word: 1 plane in the low half and 32 bits per pixel in the high
     half, 0x00200001. */
  info[3] = 1u | 32u << 16; /* planes, bit count */
}

/* CombineRgn returns the kind of region produced: 0 error, 1 empty, 2 one rectangle, 3 complex.
   The squares a and b overlap in 2..4, so "and" gives one rectangle while "or", "xor" and "diff"
   give complex shapes. d is created first because the call writes into an existing region. */
static void regions(void) {
  HANDLE a = CreateRectRgn(0, 0, 4, 4), b = CreateRectRgn(2, 2, 6, 6), d = CreateRectRgn(0, 0, 0, 0);
  static const char* names[] = {"", "CombineRgn and", "CombineRgn or", "CombineRgn xor", "CombineRgn diff",
                                "CombineRgn copy"};
  for (int mode = 1; mode <= 5; ++mode) line(names[mode], (u64)CombineRgn(d, a, b, mode));
  /* Modes run from 1 to 5, so 6 exercises the error result. */
  line("CombineRgn bad mode", (u64)CombineRgn(d, a, b, 6));
  HANDLE far = CreateRectRgn(10, 10, 12, 12);
  line("CombineRgn and of disjoint squares", (u64)CombineRgn(d, a, far, 1));
  HANDLE swapped = CreateRectRgn(5, 5, 1, 1);
  /* A copy ignores the second source, hence the 0. The result tells whether gdi32 put the corners
     in order (2) or made an empty region (1). */
  line("CombineRgn copy of swapped corners", (u64)CombineRgn(d, swapped, 0, 5));
  HANDLE touching = CreateRectRgn(4, 0, 8, 4);
  /* Right edges are exclusive, so the squares meet at x = 4 without overlapping and together form
     one 8 by 4 rectangle. The result shows whether they were merged. */
  line("CombineRgn or of touching squares", (u64)CombineRgn(d, a, touching, 2));
  DeleteObject(a), DeleteObject(b), DeleteObject(d), DeleteObject(far), DeleteObject(swapped),
      DeleteObject(touching);
}

static void mapping(void) {
  HANDLE dc = CreateCompatibleDC(0);
  /* The sevens are markers: if they are still there afterwards, the previous extent was not
     written. In MM_TEXT, the mode of a new device context, the extents are fixed at 1. */
  int extent[2] = {7, 7};
  line("SetWindowExtEx in MM_TEXT", (u64)SetWindowExtEx(dc, 100, 50, extent));
  line("previous extent x", (u64)extent[0]);
  line("previous extent y", (u64)extent[1]);
  int points[4] = {3, 4, -5, 6};
  line("DPtoLP", (u64)DPtoLP(dc, points, 2));
  /* Going through unsigned keeps a negative coordinate at 32 bits: -5 becomes 0xFFFFFFFB and is
     not sign-extended to 64 bits. */
  line("DPtoLP point 2 x", (u64)(unsigned)points[2]);
  line("DPtoLP point 2 y", (u64)(unsigned)points[3]);
  DeleteDC(dc);
}

static void pens(void) {
  unsigned solid[4] = {0, RGB(1, 2, 3), 0, 0}; /* BS_SOLID: style, colour, hatch (8 bytes) */
  unsigned dibPattern[4] = {5, 0, 0, 0};       /* BS_DIBPATTERN */
  unsigned dashes[20];
  for (int i = 0; i < 20; ++i) dashes[i] = (unsigned)i + 1;
  HANDLE pen;
  /* 0x10007 is a geometric pen (0x10000) with a user-defined style (7). The geometric bit allows
     the width of 2. */
  pen = ExtCreatePen(0x10007, 2, solid, 4, dashes);
  line("ExtCreatePen user style with 4 dashes", pen != 0);
  if (pen) DeleteObject(pen);
  pen = ExtCreatePen(0x10007, 2, solid, 20, dashes);
  line("ExtCreatePen user style with 20 dashes", pen != 0);
  if (pen) DeleteObject(pen);
  /* As an unsigned count this is 0xFFFFFFFF, far beyond the 20 entries of dashes; the bound in
     gdi32pencheck.h reads it as negative and gives 0. */
  pen = ExtCreatePen(0x10007, 2, solid, (unsigned)-1, dashes);
  line("ExtCreatePen user style with -1 dashes", pen != 0);
  pen = ExtCreatePen(0x10007, 2, solid, 0, 0);
  line("ExtCreatePen user style without dashes", pen != 0);
  pen = ExtCreatePen(0, 1, solid, 3, dashes);
  line("ExtCreatePen solid with 3 dashes", pen != 0);
  if (pen) DeleteObject(pen);
  pen = ExtCreatePen(0, 1, solid, 0, 0);
  line("ExtCreatePen cosmetic solid", pen != 0);
  if (pen) DeleteObject(pen);
  /* Without the 0x10000 bit the pen is cosmetic, and a cosmetic pen must have width 1. */
  pen = ExtCreatePen(0, 2, solid, 0, 0);
  line("ExtCreatePen cosmetic of width 2", pen != 0);
  pen = ExtCreatePen(0x10000, 2, dibPattern, 0, 0);
  line("ExtCreatePen with a DIB pattern brush", pen != 0);
}

static void drawing(void) {
  unsigned info[10];
  HANDLE source = CreateCompatibleDC(0);
  header(info, 16, -8);
  void* bits = 0;
  HANDLE section = CreateDIBSection(source, info, 0, &bits, 0, 0);
  line("CreateDIBSection", section != 0 && bits != 0);
  /* Later steps write through bits, so they are skipped when there is no section. runProbe still
     adds its last line. */
  if (section == 0 || bits == 0) return;
  unsigned* pixels = (unsigned*)bits;
  pixels[0] = QUAD(255, 0, 0);
  /* Index 127 is the last of the 16 by 8 pixels. With the first pixel it marks both ends of the
     section before GDI draws. */
  pixels[16 * 7 + 15] = QUAD(0, 0, 128);
  SelectObject(source, section);
  HANDLE blue = CreateSolidBrush(RGB(0, 0, 255)), white = CreateSolidBrush(RGB(255, 255, 255));
  HANDLE green = CreatePen(0, 1, RGB(0, 255, 0));
  SelectObject(source, blue);
  SelectObject(source, green);
  /* The right and bottom edges are exclusive: the green outline runs over 2..5 both ways and
     leaves blue at 3..4. */
  line("Rectangle", (u64)Rectangle(source, 2, 2, 6, 6));
  int polyline[6] = {8, 1, 14, 1, 14, 6};
  line("Polyline", (u64)Polyline(source, polyline, 3));
  HANDLE region = CreateRectRgn(10, 4, 12, 6), other = CreateRectRgn(11, 5, 13, 7);
  /* region is both destination and first source. The two 2 by 2 squares share pixel (11, 5), so
     FillRgn whitens 4 + 4 - 1 = 7 pixels. */
  line("CombineRgn or", (u64)CombineRgn(region, region, other, 2));
  line("FillRgn", (u64)FillRgn(source, region, white));
  line("SetPixel", (u64)SetPixel(source, 1, 7, RGB(9, 8, 7)));
  /* Reads the outline's corner (2, 2) through the bits address, so the line shows whether GDI's
     drawing reached the memory the kernel sees; green is 0x00FF00. */
  line("outline at its kernel address", pixels[16 * 2 + 2]);

  HANDLE target = CreateCompatibleDC(source);
  header(info, 32, -16);
  void* targetBits = 0;
  HANDLE targetSection = CreateDIBSection(target, info, 0, &targetBits, 0, 0);
  line("second CreateDIBSection", targetSection != 0 && targetBits != 0);
  if (targetSection == 0 || targetBits == 0) return;
  SelectObject(target, targetSection);
  line("BitBlt", (u64)BitBlt(target, 0, 0, 16, 8, source, 0, 0, SRCCOPY));
  /* Mode 3 drops or repeats whole pixels without averaging, so the stretched result holds nothing
     but source colours. */
  line("SetStretchBltMode COLORONCOLOR", (u64)SetStretchBltMode(target, 3));
  /* An 8 by 8 source doubled into the right half: source pixel (2, 2) covers columns 20..21 and
     rows 4..5 of the target. */
  line("StretchBlt", (u64)StretchBlt(target, 16, 0, 16, 16, source, 0, 0, 8, 8, SRCCOPY));
  /* A negative width and height mirror the block both ways and extend it left and up from (15,
     15), clear of the rows BitBlt filled. */
  line("StretchBlt mirrored", (u64)StretchBlt(target, 15, 15, -8, -4, source, 0, 0, 8, 4, SRCCOPY));
  unsigned char bitmap[32];
  line("GetObjectA of the section", (u64)GetObjectA(targetSection, 32, bitmap));
  u64 bmBits = 0;
  /* In the 32-byte x64 BITMAP the pixel pointer sits at offset 24. It is put together byte by
     byte, lowest first, because a char array has no promised alignment for a 64-bit read. */
  for (int i = 0; i < 8; ++i) bmBits |= (u64)bitmap[24 + i] << (8 * i);
  line("bmBits is the bits address", bmBits == (u64)targetBits);
  const unsigned* out = (const unsigned*)targetBits;
  for (int y = 0; y < 16; ++y) {
    put("row ");
    putDigits((u64)y, 2);
    put(" = ");
    /* The mask drops the unused top byte of the pixel, so six digits always suffice and the
       columns line up. */
    for (int x = 0; x < 32; ++x) putDigits(out[32 * y + x] & 0xFFFFFF, 6);
    put("\n");
  }
  /* The device contexts go first, since GDI does not delete a pen, brush or bitmap properly while
     it is selected into one. */
  DeleteDC(target), DeleteDC(source);
  DeleteObject(targetSection), DeleteObject(section), DeleteObject(blue), DeleteObject(white),
      DeleteObject(green), DeleteObject(region), DeleteObject(other);
}

static void runProbe(void) {
  regions();
  mapping();
  pens();
  drawing();
  put("end\n");
}
