/*
 * Holds the test rows for the x86 assembler: each pairs a small program with the bytes it must
 * assemble to and the listing expected for those bytes. assembleCase() runs a row's build function
 * through an X86Writer and returns the code. The start-up page is described three times, by
 * buildStartupProgram(), startupBytes() and startupListing(), and the three must change together.
 * Expected bytes are literals or come from the Bytes helper, which does not use the assembler, so
 * an encoding error cannot slip into its own expectation.
 */
#include "asm_cases.h"

#include "cpl/stream.h"

namespace QXC::asmtest {

namespace {

// Wraps one instruction in a lambda without captures. The element is created when the row is
// built, not when the table is set up, and its pointer is handed to the writer; nothing in this
// code deletes it.
#define ONE(...) [](X86Writer& w) { w.append(new __VA_ARGS__); }

// Little-endian byte strings for the expected code.
class Bytes {
 public:
  // Takes ints so that rows can mix hex literals freely; each is cut to its low byte. Returning
  // the object lets calls be chained in the order the bytes appear.
  Bytes& put(std::initializer_list<int> list) {
    for (int b : list) v_.push_back(static_cast<uint8_t>(b));
    return *this;
  }
  // Zero-extended beyond 8 bytes.
  Bytes& value(uint64_t x, int size) {
    // The test on i keeps the shift below 64 bits, beyond which it would be undefined.
    // value(0x12300, 8) gives 00 23 01 followed by five zeros, and value(0, 24) gives 24 zeros for
    // a whole table.
    for (int i = 0; i < size; ++i) v_.push_back(i < 8 ? static_cast<uint8_t>(x >> (8 * i)) : 0);
    return *this;
  }
  // upTo is the total size to reach, not a count to add: after two bytes, fill(0x90, 122) adds
  // 120. If the string is already that long, nothing changes, so an overlong section shows up as
  // shifted bytes and not as an error here.
  Bytes& fill(uint8_t b, size_t upTo) {
    while (v_.size() < upTo) v_.push_back(b);
    return *this;
  }
  size_t size() const { return v_.size(); }
  // Returns a copy, which stays valid after the temporary Bytes at the end of a chained expression
  // is gone.
  std::vector<uint8_t> take() const { return v_; }

 private:
  std::vector<uint8_t> v_;
};

// The n filler bytes stand for the data between a label and a jump, and tail is the jump itself.
// With n = 0 the result is the tail alone.
std::vector<uint8_t> filler(int n, std::initializer_list<int> tail) {
  return Bytes().fill(0x90, static_cast<size_t>(n)).put(tail).take();
}

// The values of the start-up rows; the page lies above 64 KB so that its far
// jumps take 32-bit offsets.
constexpr StartupValues kStartup{0x12000, 0x345000, 0xFFFFF80001240000ull, 0xFFFFF80000ABC000ull, false};
// Same addresses as kStartup, so the two rows differ by the beep instructions and by the shift
// they cause in what follows.
constexpr StartupValues kStartupBeep{0x12000, 0x345000, 0xFFFFF80001240000ull, 0xFFFFF80000ABC000ull, true};

// A selector is the entry's index times 8, so the far jump through 0x08 uses entry 1 and the 0x10
// loaded into DS uses entry 2. Five entries of 8 bytes give the limit 0x27 = 5 * 8 - 1 used when
// the table is loaded; adding an entry means raising that limit.
constexpr uint64_t kGdt32[5] = {0, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull, 0x00CFFA000000FFFFull,
                                0x00CFF2000000FFFFull};
// Here 0x10 selects the 64-bit code entry, 0x18 is entry 3 for SS, and 0x2B is entry 5 (0x28) with
// privilege level 3 in its low bits. Six entries give the limit 0x2F = 6 * 8 - 1.
constexpr uint64_t kGdt64[6] = {0, 0, 0x0020980000000000ull, 0x00CF92000000FFFFull, 0, 0x00CFF2000000FFFFull};

// The start-up page as the boot expects it, written out byte by byte.
std::vector<uint8_t> startupBytes(const StartupValues& v) {
  const uint64_t p = v.page;
  // The progress byte sits at offset 7: cli takes 1 byte, the two segment moves 2 each and the
  // short jump 2. The 16-bit code addresses it as 7, the later code by this absolute address.
  const uint64_t check = p + 7;
  Bytes b;
  // 16-bit entry: segments, progress 1, protection on, null IDT, GDT32.
  b.put({0xFA, 0x8C, 0xC8, 0x8E, 0xD8, 0xEB, 0x01, 0x00, 0xB0, 0x01, 0x88, 0x06, 0x07, 0x00});
  b.put({0x66, 0xBB, 0x01, 0x00, 0x00, 0x60, 0x0F, 0x22, 0xC3});
  // The short jump skips ten bytes, a 2-byte limit and an 8-byte base, and lands on the load that
  // reads them. The jump starts at 0x17, so the data is at 0x19, which is the operand of the lidt.
  // The next line repeats the pattern with its data at 0x2A.
  b.put({0xEB, 0x0A, 0x00, 0x00}).value(0, 8).put({0x0F, 0x01, 0x1E, 0x19, 0x00});
  b.put({0xEB, 0x0A, 0x27, 0x00}).value(p + 0x300, 8).put({0x0F, 0x01, 0x16, 0x2A, 0x00});
  // The 0x66 prefix gives the far jump a 32-bit offset in 16-bit code; 0x12500 would not fit in 16
  // bits. The selector follows the offset.
  b.put({0x66, 0xEA}).value(p + 0x500, 4).put({0x08, 0x00});
  // The entry code ends at 0x41, and the gap up to the table is padded with nop bytes, as the
  // assembler does for an offset. The same holds for the gaps before 0x400, 0x500 and 0x700.
  b.fill(0x90, 0x300);
  for (uint64_t d : kGdt32) b.value(d, 8);
  b.fill(0x90, 0x400);
  for (uint64_t d : kGdt64) b.value(d, 8);
  b.fill(0x90, 0x500);
  // 32-bit code: progress 2, PAE, CR3, EFER.LME, paging, GDT64, far jump.
  b.put({0x66, 0xB8, 0x10, 0x00, 0x8E, 0xD8, 0xB0, 0x02, 0x88, 0x05}).value(check, 4);
  b.put({0xB8, 0x20, 0x00, 0x00, 0x00, 0x0F, 0x22, 0xE0});
  // Four bytes of the root are stored because this is still 32-bit code, so the top-level page
  // table has to lie below 4 GB.
  b.put({0xBA}).value(v.root, 4).put({0x0F, 0x22, 0xDA});
  b.put({0xB9, 0x80, 0x00, 0x00, 0xC0, 0x0F, 0x32, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x30});
  // Paging comes last: with EFER.LME set, switching it on activates long mode, and the processor
  // demands PAE at that moment. CR0 is read back first so that its other bits survive.
  b.put({0x0F, 0x20, 0xC3, 0x81, 0xCB, 0x00, 0x00, 0x00, 0x80, 0x0F, 0x22, 0xC3});
  b.put({0xB0, 0x05, 0x88, 0x05}).value(check, 4);
  // Address of the ten data bytes behind the next short jump, which is 2 bytes long. It must be
  // taken before anything is appended: the size is 0x540 at this point, so the operand is 0x12000
  // + 0x542 = 0x12542.
  const uint64_t operand = p + b.size() + 2;
  b.put({0xEB, 0x0A, 0x2F, 0x00}).value(p + 0x400, 8).put({0x0F, 0x01, 0x15}).value(operand, 4);
  b.put({0xB0, 0x06, 0x88, 0x05}).value(check, 4);
  // No prefix is needed here, since 32-bit code uses a 32-bit offset by default.
  b.put({0xEA}).value(p + 0x700, 4).put({0x10, 0x00});
  b.fill(0x90, 0x700);
  // 64-bit code: segments, optional beep, progress 0xFF, stack, stage.
  b.put({0x66, 0xB8, 0x18, 0x00, 0x8E, 0xD0, 0x66, 0xB8, 0x2B, 0x00, 0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xE0});
  if (v.beep) {
    b.put({0x66, 0xBA, 0x61, 0x00, 0xEC, 0x24, 0xFC, 0xEE});
    b.put({0x66, 0xBA, 0x43, 0x00, 0xB0, 0xB6, 0xEE});
    // Channel 2 of the timer takes its divisor in two writes to port 0x42, low byte first: 0xA6
    // and then 0x08 make 0x08A6 = 2214. Port 0x61 has its two low bits cleared before this and set
    // again afterwards, which starts the sound.
    b.put({0x66, 0xBA, 0x42, 0x00, 0xB0, 0xA6, 0xEE});
    b.put({0x66, 0xBA, 0x42, 0x00, 0xB0, 0x08, 0xEE});
    b.put({0x66, 0xBA, 0x61, 0x00, 0xEC, 0x0C, 0x03, 0xEE});
  }
  // In 64-bit code the plain address form would count from the instruction pointer, so the longer
  // 04 25 form is expected, which holds an absolute address.
  b.put({0xB0, 0xFF, 0x88, 0x04, 0x25}).value(check, 4);
  // With the row's stack top 0xFFFFF80001240000 the value is 0xFFFFF8000123FFD0, leaving 0x30
  // bytes above the stack pointer.
  b.put({0x48, 0xBC}).value(v.stackTop - 0x30, 8);
  b.put({0x48, 0xB8}).value(v.stage, 8);
  b.put({0xFF, 0xE0, 0xF4});
  return b.take();
}

// The addresses in these strings are fixed for the values in kStartup and kStartupBeep, whereas
// startupBytes() computes its bytes from v. Changing a constant there means editing this text by
// hand. Jump targets are offsets from the start of the page, as in "jmp 0x54c", but memory
// operands after the first part are absolute, as in "ds:0x12542". The same move to DS reads
// "ds,ax" in 16-bit code and "ds,eax" later.
std::vector<std::string> startupListing(bool beep) {
  std::vector<std::string> l = {
      "mode 16", "cli", "mov ax,cs", "mov ds,ax", "jmp 0x8", "data 1", "mov al,0x1", "mov BYTE PTR ds:0x7,al",
      "mov ebx,0x60000001", "mov cr0,ebx", "jmp 0x23", "data 10", "lidtw ds:0x19", "jmp 0x34", "data 10",
      "lgdtw ds:0x2a", "jmp 0x8:0x12500",
      "at 0x500", "mode 32",
      "mov ax,0x10", "mov ds,eax", "mov al,0x2", "mov BYTE PTR ds:0x12007,al", "mov eax,0x20", "mov cr4,eax",
      "mov edx,0x345000", "mov cr3,edx", "mov ecx,0xc0000080", "rdmsr", "or eax,0x100", "wrmsr",
      "mov ebx,cr0", "or ebx,0x80000000", "mov cr0,ebx", "mov al,0x5", "mov BYTE PTR ds:0x12007,al",
      "jmp 0x54c", "data 10", "lgdtd ds:0x12542", "mov al,0x6", "mov BYTE PTR ds:0x12007,al",
      "jmp 0x10:0x12700",
      "at 0x700", "mode 64",
      "mov ax,0x18", "mov ss,eax", "mov ax,0x2b", "mov ds,eax", "mov es,eax", "mov fs,eax"};
  if (beep) {
    // These 17 instructions belong between the segment loads and the final progress value, the
    // same place as in the other two descriptions.
    for (const char* s : {"mov dx,0x61", "in al,dx", "and al,0xfc", "out dx,al", "mov dx,0x43", "mov al,0xb6",
                          "out dx,al", "mov dx,0x42", "mov al,0xa6", "out dx,al", "mov dx,0x42", "mov al,0x8",
                          "out dx,al", "mov dx,0x61", "in al,dx", "or al,0x3", "out dx,al"}) {
      l.push_back(s);
    }
  }
  for (const char* s : {"mov al,0xff", "mov BYTE PTR ds:0x12007,al", "movabs rsp,0xfffff8000123ffd0",
                        "movabs rax,0xfffff80000abc000", "jmp rax", "hlt"}) {
    l.push_back(s);
  }
  return l;
}

// A label, n bytes of filler, and a jump back to the label.
template <int N>
void jumpBack(X86Writer& w) {
  // N is a template parameter so that each size is a plain function that fits a row without a
  // capture. A short jump spans N + 2 bytes: N = 122 gives -124, or 0x84. At N = 124 the rows
  // expect the near form although -126 would still fit a byte; it is 3 bytes long in 16-bit code,
  // so the distance is -127 (0xFF81), and 5 bytes long otherwise, so -129 (0xFFFFFF7F).
  w.append(new _base(0)).append(new _label("top")).append(new _dx<uint8_t>(0x90, N)).append(new _jmp("top"));
}

}  // namespace

// Appends the page in three parts that follow the processor from 16-bit through 32-bit to 64-bit
// code. The order is fixed by the hardware: each descriptor table must be loaded before the far
// jump that uses a selector from it, and each mode change in the writer has to match the mode the
// processor is in at that point.
void buildStartupProgram(X86Writer& w, const StartupValues& v) {
  const int64_t p = v.page;
  // Base 0 makes the labels of the 16-bit part offsets within the page, which suits a DS copied
  // from CS. The bits element replaces the mode that assembleCase() put in front.
  w.append(new _base(0)).append(new _bits(16)).append(new _cli);
  w.append(new _mov(X86_AX, X86_CS)).append(new _mov(X86_DS, X86_AX));
  // The jump by 1 steps over the progress byte, which would otherwise be executed as code.
  w.append(new _jmp(int64_t{1})).append(new _label("check")).append(new _dx<uint8_t>(0, 1));
  w.append(new _mov(X86_AL, 1)).append(new _mov("[check]", X86_AL));
  // Bit 0 switches protected mode on. CS keeps its old meaning until the far jump below reloads
  // it.
  w.append(new _mov(X86_EBX, 0x60000001)).append(new _mov(X86_CR0, X86_EBX));
  // With an empty interrupt table no interrupt can be delivered, which is why cli stands at the
  // very start. The second load stores the table's absolute address, p + 0x300, since the
  // processor does not add DS to it.
  w.append(new _lidt(0, 0)).append(new _lgdt(0x27, static_cast<uint64_t>(p + 0x300)));
  w.append(new _jmp(0x08, p + 0x500));
  // The gap is filled with 0x90 up to this offset. Code placed before it must stay within the
  // space, here 0x300 bytes.
  w.append(new _offset(0x300));
  for (uint64_t d : kGdt32) w.append(new _dx<uint64_t>(d));
  w.append(new _offset(0x400));
  for (uint64_t d : kGdt64) w.append(new _dx<uint64_t>(d));
  // Moving the base to p changes what labels resolve to from here on: "[check]" was 7 and becomes
  // p + 7, or 0x12007 in the rows. The base is the address of the start of the code, not of the
  // current position, so it is p and not p + 0x500.
  w.append(new _offset(0x500)).append(new _base(p)).append(new _bits(32));
  // DS must hold the flat data selector before the next store, because that store now uses an
  // absolute address.
  w.append(new _mov(X86_AX, 0x10)).append(new _mov(X86_DS, X86_AX));
  w.append(new _mov(X86_AL, 2)).append(new _mov("[check]", X86_AL));
  w.append(new _mov(X86_EAX, 0x20)).append(new _mov(X86_CR4, X86_EAX));
  // EDX is free for this just because it is used up before rdmsr, which overwrites EDX and EAX.
  w.append(new _mov(X86_EDX, v.root)).append(new _mov(X86_CR3, X86_EDX));
  // ECX names the register to read and write. Only EAX is changed, so the upper half in EDX goes
  // back as it was read.
  w.append(new _mov(X86_ECX, 0xC0000080u)).append(new _rdmsr).append(new _or(X86_EAX, 0x100)).append(new _wrmsr);
  // From the write to CR0 on, instructions are fetched through the page tables in v.root, so these
  // must map the page at its own address. The code continues as 32-bit code until the far jump
  // changes CS.
  w.append(new _mov(X86_EBX, X86_CR0)).append(new _or(X86_EBX, 0x80000000)).append(new _mov(X86_CR0, X86_EBX));
  w.append(new _mov(X86_AL, 5)).append(new _mov("[check]", X86_AL));
  // In the first table 0x10 is a data entry; this load makes it the 64-bit code entry, so it has
  // to come before the jump through 0x10.
  w.append(new _lgdt(0x2F, static_cast<uint64_t>(p + 0x400)));
  w.append(new _mov(X86_AL, 6)).append(new _mov("[check]", X86_AL));
  w.append(new _jmp(0x10, p + 0x700));
  // The base stays p, so "[check]" keeps its absolute address and just the encoding changes.
  w.append(new _offset(0x700)).append(new _bits(64));
  w.append(new _mov(X86_AX, 0x18)).append(new _mov(X86_SS, X86_AX));
  w.append(new _mov(X86_AX, 0x2B)).append(new _mov(X86_DS, X86_AX));
  w.append(new _mov(X86_ES, X86_AX)).append(new _mov(X86_FS, X86_AX));
  // Uses AL and DX, which hold nothing needed later. The final progress value reloads AL.
  if (v.beep) {
    w.append(new _mov(X86_DX, 0x61)).append(new _in(X86_AL)).append(new _and(X86_AL, 0xFC)).append(new _out(X86_AL));
    w.append(new _mov(X86_DX, 0x43)).append(new _mov(X86_AL, 0xB6)).append(new _out(X86_AL));
    w.append(new _mov(X86_DX, 0x42)).append(new _mov(X86_AL, 0xA6)).append(new _out(X86_AL));
    w.append(new _mov(X86_DX, 0x42)).append(new _mov(X86_AL, 0x08)).append(new _out(X86_AL));
    w.append(new _mov(X86_DX, 0x61)).append(new _in(X86_AL)).append(new _or(X86_AL, 3)).append(new _out(X86_AL));
  }
  // Written while the page is still in use, as the last step before control leaves it; the earlier
  // values were 1, 2, 5 and 6.
  w.append(new _mov(X86_AL, 0xFF)).append(new _mov("[check]", X86_AL));
  // The stage is entered by a jump, so no return address is pushed and it starts with RSP at
  // exactly stackTop - 0x30. The target goes through RAX because a direct jump cannot reach an
  // arbitrary 64-bit address.
  w.append(new _mov(X86_RSP, v.stackTop - 0x30)).append(new _mov(X86_RAX, v.stage)).append(new _jmp(X86_RAX));
  w.append(new _hlt);
}

std::vector<uint8_t> assembleCase(const AsmCase& c) {
  // Declared outside the block because the writer works on it by address. The block ends the
  // writer's life before the bytes are copied out, so the returned vector depends on neither.
  Buffer code;
  {
    X86Writer w(&code);
    // Comes first so that it applies to the whole row; a program may still switch modes with its
    // own bits element, which adds no bytes.
    w.append(new _bits(c.mode));
    c.build(w);
    // Runs after the whole program has been appended, since a jump or a store may refer to a label
    // that comes later.
    w.assemble();
  }
  return std::vector<uint8_t>(code.data, code.data + code.size);
}

const std::vector<AsmCase>& asmCases() {
  // Built once, on the first call, and shared by later calls. A row holds a name, the mode in
  // bits, the build function, the bytes and the listing. Names repeat across modes, so a row is
  // identified by name and mode together. The modes matter because the operand-size prefix 0x66
  // appears where the register's width differs from the mode's default: "in eax" is 66 ED in
  // 16-bit code and plain ED in 32-bit code.
  static const std::vector<AsmCase> cases = {
      // --- no operands ---
      {"cli", 16, ONE(_cli), {0xFA}, {"cli"}},
      {"cli", 32, ONE(_cli), {0xFA}, {"cli"}},
      {"cli", 64, ONE(_cli), {0xFA}, {"cli"}},
      {"hlt", 16, ONE(_hlt), {0xF4}, {"hlt"}},
      {"hlt", 32, ONE(_hlt), {0xF4}, {"hlt"}},
      {"hlt", 64, ONE(_hlt), {0xF4}, {"hlt"}},
      {"iret", 16, ONE(_iret), {0xCF}, {"iret"}},
      {"iret", 32, ONE(_iret), {0xCF}, {"iret"}},
      {"iret", 64, ONE(_iret), {0xCF}, {"iret"}},
      {"wrmsr", 16, ONE(_wrmsr), {0x0F, 0x30}, {"wrmsr"}},
      {"wrmsr", 32, ONE(_wrmsr), {0x0F, 0x30}, {"wrmsr"}},
      {"wrmsr", 64, ONE(_wrmsr), {0x0F, 0x30}, {"wrmsr"}},
      {"rdmsr", 16, ONE(_rdmsr), {0x0F, 0x32}, {"rdmsr"}},
      {"rdmsr", 32, ONE(_rdmsr), {0x0F, 0x32}, {"rdmsr"}},
      {"rdmsr", 64, ONE(_rdmsr), {0x0F, 0x32}, {"rdmsr"}},
      {"loop to itself", 16, ONE(_loop), {0xE2, 0xFE}, {"loop 0x0"}},
      {"loop to itself", 32, ONE(_loop), {0xE2, 0xFE}, {"loop 0x0"}},
      {"loop to itself", 64, ONE(_loop), {0xE2, 0xFE}, {"loop 0x0"}},

      // --- port access through DX ---
      {"in al", 16, ONE(_in(X86_AL)), {0xEC}, {"in al,dx"}},
      {"in al", 64, ONE(_in(X86_AL)), {0xEC}, {"in al,dx"}},
      {"in ax", 16, ONE(_in(X86_AX)), {0xED}, {"in ax,dx"}},
      {"in ax", 32, ONE(_in(X86_AX)), {0x66, 0xED}, {"in ax,dx"}},
      {"in eax", 16, ONE(_in(X86_EAX)), {0x66, 0xED}, {"in eax,dx"}},
      {"in eax", 32, ONE(_in(X86_EAX)), {0xED}, {"in eax,dx"}},
      {"in eax", 64, ONE(_in(X86_EAX)), {0xED}, {"in eax,dx"}},
      {"out al", 32, ONE(_out(X86_AL)), {0xEE}, {"out dx,al"}},
      {"out ax", 16, ONE(_out(X86_AX)), {0xEF}, {"out dx,ax"}},
      {"out ax", 64, ONE(_out(X86_AX)), {0x66, 0xEF}, {"out dx,ax"}},
      {"out eax", 16, ONE(_out(X86_EAX)), {0x66, 0xEF}, {"out dx,eax"}},
      {"out eax", 32, ONE(_out(X86_EAX)), {0xEF}, {"out dx,eax"}},

      // --- one register ---
      {"ltr ax", 16, ONE(_ltr(X86_AX)), {0x0F, 0x00, 0xD8}, {"ltr ax"}},
      {"ltr bx", 32, ONE(_ltr(X86_BX)), {0x0F, 0x00, 0xDB}, {"ltr bx"}},
      {"ltr ax", 64, ONE(_ltr(X86_AX)), {0x0F, 0x00, 0xD8}, {"ltr ax"}},
      {"test eax", 16, ONE(_test(X86_EAX, 0x12345678)), {0x66, 0xF7, 0xC0, 0x78, 0x56, 0x34, 0x12},
       {"test eax,0x12345678"}},
      {"test ebx", 32, ONE(_test(X86_EBX, 0x100)), {0xF7, 0xC3, 0x00, 0x01, 0x00, 0x00}, {"test ebx,0x100"}},
      {"test ecx", 64, ONE(_test(X86_ECX, 0x80000000)), {0xF7, 0xC1, 0x00, 0x00, 0x00, 0x80},
       {"test ecx,0x80000000"}},
      {"bt dword[EAX]", 32, ONE(_bt("dword[EAX]", 5)), {0x0F, 0xBA, 0x20, 0x05}, {"bt DWORD PTR [eax],0x5"}},
      {"pop ax", 16, ONE(_pop(X86_AX)), {0x8F, 0xC0}, {"pop ax"}},
      {"pop ebx", 16, ONE(_pop(X86_EBX)), {0x66, 0x8F, 0xC3}, {"pop ebx"}},
      {"pop bx", 32, ONE(_pop(X86_BX)), {0x66, 0x8F, 0xC3}, {"pop bx"}},
      {"pop esi", 32, ONE(_pop(X86_ESI)), {0x8F, 0xC6}, {"pop esi"}},
      {"pop rdi", 64, ONE(_pop(X86_RDI)), {0x8F, 0xC7}, {"pop rdi"}},
      {"pop cx", 64, ONE(_pop(X86_CX)), {0x66, 0x8F, 0xC1}, {"pop cx"}},

      // --- push ---
      {"push imm8", 16, ONE(_push(int64_t{5}, 8)), {0x6A, 0x05}, {"push 0x5"}},
      {"push imm8 negative", 32, ONE(_push(int64_t{-2}, 8)), {0x6A, 0xFE}, {"push 0xfffffffe"}},
      {"push imm8", 64, ONE(_push(int64_t{0x7F}, 8)), {0x6A, 0x7F}, {"push 0x7f"}},
      {"push imm16", 16, ONE(_push(int64_t{0x1234}, 16)), {0x68, 0x34, 0x12}, {"push 0x1234"}},
      {"push imm16", 32, ONE(_push(int64_t{0x1234}, 16)), {0x66, 0x68, 0x34, 0x12}, {"pushw 0x1234"}},
      {"push imm16", 64, ONE(_push(int64_t{0x1234}, 16)), {0x66, 0x68, 0x34, 0x12}, {"pushw 0x1234"}},
      {"push imm32", 16, ONE(_push(int64_t{0x12345678}, 32)), {0x66, 0x68, 0x78, 0x56, 0x34, 0x12},
       {"pushd 0x12345678"}},
      {"push imm32", 32, ONE(_push(int64_t{0x12345678}, 32)), {0x68, 0x78, 0x56, 0x34, 0x12},
       {"push 0x12345678"}},
      {"push imm in the mode's width", 16, ONE(_push(int64_t{0x1234})), {0x68, 0x34, 0x12}, {"push 0x1234"}},
      {"push imm in the mode's width", 32, ONE(_push(int64_t{0x12345678})), {0x68, 0x78, 0x56, 0x34, 0x12},
       {"push 0x12345678"}},
      {"push imm in the mode's width", 64, ONE(_push(int64_t{0x12345678})), {0x68, 0x78, 0x56, 0x34, 0x12},
       {"push 0x12345678"}},
      {"push ax", 16, ONE(_push(X86_AX)), {0xFF, 0xF0}, {"push ax"}},
      {"push esi", 16, ONE(_push(X86_ESI)), {0x66, 0xFF, 0xF6}, {"push esi"}},
      {"push esi", 32, ONE(_push(X86_ESI)), {0xFF, 0xF6}, {"push esi"}},
      {"push rbp", 64, ONE(_push(X86_RBP)), {0xFF, 0xF5}, {"push rbp"}},

      // --- or / and with an immediate ---
      {"or al", 16, ONE(_or(X86_AL, 3)), {0x0C, 0x03}, {"or al,0x3"}},
      {"or bl", 64, ONE(_or(X86_BL, 3)), {0x80, 0xCB, 0x03}, {"or bl,0x3"}},
      {"or ax", 16, ONE(_or(X86_AX, 0x100)), {0x0D, 0x00, 0x01}, {"or ax,0x100"}},
      {"or ax", 32, ONE(_or(X86_AX, 0x100)), {0x66, 0x0D, 0x00, 0x01}, {"or ax,0x100"}},
      {"or eax", 16, ONE(_or(X86_EAX, 0x100)), {0x66, 0x0D, 0x00, 0x01, 0x00, 0x00}, {"or eax,0x100"}},
      {"or eax", 32, ONE(_or(X86_EAX, 0x100)), {0x0D, 0x00, 0x01, 0x00, 0x00}, {"or eax,0x100"}},
      {"or ebx", 32, ONE(_or(X86_EBX, 0x80000000)), {0x81, 0xCB, 0x00, 0x00, 0x00, 0x80},
       {"or ebx,0x80000000"}},
      {"or ebx", 64, ONE(_or(X86_EBX, 0x80000000)), {0x81, 0xCB, 0x00, 0x00, 0x00, 0x80},
       {"or ebx,0x80000000"}},
      {"or dx", 64, ONE(_or(X86_DX, 0x1234)), {0x66, 0x81, 0xCA, 0x34, 0x12}, {"or dx,0x1234"}},
      {"and al", 32, ONE(_and(X86_AL, 0xFC)), {0x24, 0xFC}, {"and al,0xfc"}},
      {"and cl", 16, ONE(_and(X86_CL, 0xFC)), {0x80, 0xE1, 0xFC}, {"and cl,0xfc"}},
      {"and eax", 64, ONE(_and(X86_EAX, 0xFFFF0000)), {0x25, 0x00, 0x00, 0xFF, 0xFF}, {"and eax,0xffff0000"}},
      {"and edx", 16, ONE(_and(X86_EDX, 0x7FFFFFFF)), {0x66, 0x81, 0xE2, 0xFF, 0xFF, 0xFF, 0x7F},
       {"and edx,0x7fffffff"}},
      {"and dx", 16, ONE(_and(X86_DX, 0xFFF0)), {0x81, 0xE2, 0xF0, 0xFF}, {"and dx,0xfff0"}},

      // --- mov form 0: register <- immediate ---
      {"mov al", 16, ONE(_mov(X86_AL, 1)), {0xB0, 0x01}, {"mov al,0x1"}},
      {"mov bl", 32, ONE(_mov(X86_BL, 0xFF)), {0xB3, 0xFF}, {"mov bl,0xff"}},
      {"mov dl", 64, ONE(_mov(X86_DL, -1)), {0xB2, 0xFF}, {"mov dl,0xff"}},
      {"mov ax", 16, ONE(_mov(X86_AX, 0x10)), {0xB8, 0x10, 0x00}, {"mov ax,0x10"}},
      {"mov ax", 32, ONE(_mov(X86_AX, 0x10)), {0x66, 0xB8, 0x10, 0x00}, {"mov ax,0x10"}},
      {"mov dx", 64, ONE(_mov(X86_DX, 0x61)), {0x66, 0xBA, 0x61, 0x00}, {"mov dx,0x61"}},
      {"mov ebx", 16, ONE(_mov(X86_EBX, 0x60000001)), {0x66, 0xBB, 0x01, 0x00, 0x00, 0x60},
       {"mov ebx,0x60000001"}},
      {"mov ecx", 32, ONE(_mov(X86_ECX, 0xC0000080u)), {0xB9, 0x80, 0x00, 0x00, 0xC0}, {"mov ecx,0xc0000080"}},
      {"mov edi", 64, ONE(_mov(X86_EDI, -2)), {0xBF, 0xFE, 0xFF, 0xFF, 0xFF}, {"mov edi,0xfffffffe"}},
      {"mov rsp", 64, ONE(_mov(X86_RSP, uint64_t{0xFFFFF8000123FFD0ull})),
       {0x48, 0xBC, 0xD0, 0xFF, 0x23, 0x01, 0x00, 0xF8, 0xFF, 0xFF}, {"movabs rsp,0xfffff8000123ffd0"}},
      {"mov rax", 64, ONE(_mov(X86_RAX, int64_t{0x345000})),
       {0x48, 0xB8, 0x00, 0x50, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00}, {"movabs rax,0x345000"}},

      // --- mov form 1: memory <- immediate ---
      {"mov byte[EAX]", 32, ONE(_mov("byte[EAX]", 0x12)), {0xC6, 0x00, 0x12}, {"mov BYTE PTR [eax],0x12"}},
      {"mov dword[EAX]", 32, ONE(_mov("dword[EAX]", 0x12345678)), {0xC7, 0x00, 0x78, 0x56, 0x34, 0x12},
       {"mov DWORD PTR [eax],0x12345678"}},
      {"mov byte[0]", 16, ONE(_mov("byte[0]", 0x12)), {0xC6, 0x06, 0x00, 0x00, 0x12},
       {"mov BYTE PTR ds:0x0,0x12"}},
      {"mov word[0]", 16, ONE(_mov("word[0]", 0x1234)), {0xC7, 0x06, 0x00, 0x00, 0x34, 0x12},
       {"mov WORD PTR ds:0x0,0x1234"}},

      // --- mov form 2: register <- register ---
      {"mov cr0 <- ebx", 16, ONE(_mov(X86_CR0, X86_EBX)), {0x0F, 0x22, 0xC3}, {"mov cr0,ebx"}},
      {"mov cr4 <- eax", 32, ONE(_mov(X86_CR4, X86_EAX)), {0x0F, 0x22, 0xE0}, {"mov cr4,eax"}},
      {"mov cr3 <- edx", 32, ONE(_mov(X86_CR3, X86_EDX)), {0x0F, 0x22, 0xDA}, {"mov cr3,edx"}},
      {"mov cr3 <- rax", 64, ONE(_mov(X86_CR3, X86_RAX)), {0x0F, 0x22, 0xD8}, {"mov cr3,rax"}},
      {"mov cr2 <- rcx", 64, ONE(_mov(X86_CR2, X86_RCX)), {0x0F, 0x22, 0xD1}, {"mov cr2,rcx"}},
      {"mov ebx <- cr0", 32, ONE(_mov(X86_EBX, X86_CR0)), {0x0F, 0x20, 0xC3}, {"mov ebx,cr0"}},
      {"mov eax <- cr4", 16, ONE(_mov(X86_EAX, X86_CR4)), {0x0F, 0x20, 0xE0}, {"mov eax,cr4"}},
      {"mov rax <- cr3", 64, ONE(_mov(X86_RAX, X86_CR3)), {0x0F, 0x20, 0xD8}, {"mov rax,cr3"}},
      {"mov ds <- ax", 16, ONE(_mov(X86_DS, X86_AX)), {0x8E, 0xD8}, {"mov ds,ax"}},
      {"mov ds <- ax", 32, ONE(_mov(X86_DS, X86_AX)), {0x8E, 0xD8}, {"mov ds,eax"}},
      {"mov ss <- ax", 64, ONE(_mov(X86_SS, X86_AX)), {0x8E, 0xD0}, {"mov ss,eax"}},
      {"mov es <- bx", 16, ONE(_mov(X86_ES, X86_BX)), {0x8E, 0xC3}, {"mov es,bx"}},
      {"mov gs <- eax", 32, ONE(_mov(X86_GS, X86_EAX)), {0x8E, 0xE8}, {"mov gs,eax"}},
      {"mov ax <- cs", 16, ONE(_mov(X86_AX, X86_CS)), {0x8C, 0xC8}, {"mov ax,cs"}},
      {"mov bx <- ds", 16, ONE(_mov(X86_BX, X86_DS)), {0x8C, 0xDB}, {"mov bx,ds"}},
      {"mov eax <- ss", 32, ONE(_mov(X86_EAX, X86_SS)), {0x8C, 0xD0}, {"mov eax,ss"}},
      {"mov ebx <- eax", 16, ONE(_mov(X86_EBX, X86_EAX)), {0x66, 0x89, 0xC3}, {"mov ebx,eax"}},
      {"mov ebx <- eax", 32, ONE(_mov(X86_EBX, X86_EAX)), {0x89, 0xC3}, {"mov ebx,eax"}},
      {"mov esp <- ebp", 64, ONE(_mov(X86_ESP, X86_EBP)), {0x89, 0xEC}, {"mov esp,ebp"}},
      {"mov rbx <- rax", 64, ONE(_mov(X86_RBX, X86_RAX)), {0x48, 0x89, 0xC3}, {"mov rbx,rax"}},

      // --- mov form 3: memory <- register ---
      {"mov [EAX] <- ebx", 32, ONE(_mov("[EAX]", X86_EBX)), {0x89, 0x18}, {"mov DWORD PTR [eax],ebx"}},
      {"mov [EAX] <- bx", 32, ONE(_mov("[EAX]", X86_BX)), {0x66, 0x89, 0x18}, {"mov WORD PTR [eax],bx"}},
      {"mov [EAX] <- ecx", 32, ONE(_mov("[EAX]", X86_ECX)), {0x89, 0x08}, {"mov DWORD PTR [eax],ecx"}},
      {"mov [BX] <- ax", 16, ONE(_mov("[BX]", X86_AX)), {0x89, 0x07}, {"mov WORD PTR [bx],ax"}},
      {"mov [BX] <- dx", 16, ONE(_mov("[BX]", X86_DX)), {0x89, 0x17}, {"mov WORD PTR [bx],dx"}},
      // A store to a label behind it: the second pass fills in the address.
      {"byte store to a label", 16,
       [](X86Writer& w) {
         // The store is 2 bytes of opcode and 2 of address, so the label lands at 4.
         w.append(new _base(0)).append(new _mov("[v]", X86_AL)).append(new _label("v"));
         w.append(new _dx<uint8_t>(0));
       },
       {0x88, 0x06, 0x04, 0x00, 0x00}, {"mov BYTE PTR ds:0x4,al", "data 1"}},
      {"byte store to a label", 32,
       [](X86Writer& w) {
         // A 32-bit address makes the store 6 bytes long, which puts the label at 0x7000 + 6 =
         // 0x7006.
         w.append(new _base(0x7000)).append(new _mov("[v]", X86_CL)).append(new _label("v"));
         w.append(new _dx<uint8_t>(0));
       },
       {0x88, 0x0D, 0x06, 0x70, 0x00, 0x00, 0x00}, {"mov BYTE PTR ds:0x7006,cl", "data 1"}},
      {"byte store to a label", 64,
       [](X86Writer& w) {
         // Here the label stands in front, at the base itself, and the store needs the absolute
         // form 04 25 of 64-bit code.
         w.append(new _base(0x12000)).append(new _label("v")).append(new _dx<uint8_t>(0));
         w.append(new _mov("[v]", X86_AL));
       },
       {0x00, 0x88, 0x04, 0x25, 0x00, 0x20, 0x01, 0x00}, {"data 1", "mov BYTE PTR ds:0x12000,al"}},

      // --- mov form 4: register <- memory or label address ---
      {"mov ebx <- [EAX]", 32, ONE(_mov(X86_EBX)), {0x8B, 0x18}, {"mov ebx,DWORD PTR [eax]"}},
      {"mov ecx <- [EAX]", 32, ONE(_mov(X86_ECX)), {0x8B, 0x08}, {"mov ecx,DWORD PTR [eax]"}},
      {"mov bx <- [EAX]", 32, ONE(_mov(X86_BX)), {0x66, 0x8B, 0x18}, {"mov bx,WORD PTR [eax]"}},
      {"load from a label", 32,
       [](X86Writer& w) {
         w.append(new _base(0x1000)).append(new _label("v")).append(new _dx<uint8_t>(0));
         // The same label is read at two widths; the register alone decides between a byte and a
         // doubleword.
         w.append(new _mov(X86_AL, "[v]")).append(new _mov(X86_EBX, "[v]"));
       },
       {0x00, 0x8A, 0x05, 0x00, 0x10, 0x00, 0x00, 0x8B, 0x1D, 0x00, 0x10, 0x00, 0x00},
       {"data 1", "mov al,BYTE PTR ds:0x1000", "mov ebx,DWORD PTR ds:0x1000"}},
      {"load from a label", 16,
       [](X86Writer& w) {
         // The load takes 4 bytes, so the word behind it is at offset 4.
         w.append(new _base(0)).append(new _mov(X86_AX, "[v]")).append(new _label("v"));
         w.append(new _dx<uint16_t>(0));
       },
       {0x8B, 0x06, 0x04, 0x00, 0x00, 0x00}, {"mov ax,WORD PTR ds:0x4", "data 2"}},
      {"load from a label", 64,
       [](X86Writer& w) {
         w.append(new _base(0x1000)).append(new _label("v")).append(new _dx<uint64_t>(0));
         // The prefix 0x48 selects the 64-bit width, while the address itself is still stored in 4
         // bytes.
         w.append(new _mov(X86_RAX, "[v]"));
       },
       {0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00},
       {"data 8", "mov rax,QWORD PTR ds:0x1000"}},
      {"address of a label", 16,
       [](X86Writer& w) {
         // Without brackets the name stands for the label's address as an immediate: the move is 3
         // bytes long, so v is 3.
         w.append(new _base(0)).append(new _mov(X86_BX, "v")).append(new _label("v"));
         w.append(new _hlt);
       },
       {0xBB, 0x03, 0x00, 0xF4}, {"mov bx,0x3", "hlt"}},
      {"address of a label", 32,
       [](X86Writer& w) {
         // The immediate includes the base: 0x12000 plus the 5 bytes of the move.
         w.append(new _base(0x12000)).append(new _mov(X86_ESI, "v")).append(new _label("v"));
         w.append(new _hlt);
       },
       {0xBE, 0x05, 0x20, 0x01, 0x00, 0xF4}, {"mov esi,0x12005", "hlt"}},
      {"address of a label", 64,
       [](X86Writer& w) {
         // Both moves refer to a label behind them, and their lengths add up to its address: 10
         // bytes for RDX and 5 for EAX give 0x12000 + 0xF. The register's width decides how many
         // bytes the address takes.
         w.append(new _base(0x12000)).append(new _mov(X86_RDX, "v")).append(new _mov(X86_EAX, "v"));
         w.append(new _label("v")).append(new _hlt);
       },
       {0x48, 0xBA, 0x0F, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB8, 0x0F, 0x20, 0x01, 0x00, 0xF4},
       {"movabs rdx,0x1200f", "mov eax,0x1200f", "hlt"}},

      // --- far jumps ---
      {"jmp far, 32-bit offset", 16, ONE(_jmp(0x08, 0x12500)), {0x66, 0xEA, 0x00, 0x25, 0x01, 0x00, 0x08, 0x00},
       {"jmp 0x8:0x12500"}},
      {"jmp far, 16-bit offset", 16, ONE(_jmp(0x08, 0x1234)), {0xEA, 0x34, 0x12, 0x08, 0x00}, {"jmp 0x8:0x1234"}},
      {"jmp far, 32-bit offset", 32, ONE(_jmp(0x10, 0x12700)), {0xEA, 0x00, 0x27, 0x01, 0x00, 0x10, 0x00},
       {"jmp 0x10:0x12700"}},
      {"jmp far, 16-bit offset", 32, ONE(_jmp(0x10, 0x100)), {0x66, 0xEA, 0x00, 0x01, 0x10, 0x00},
       {"jmp 0x10:0x100"}},

      // --- jumps by displacement and through a register ---
      {"jmp +1", 16, ONE(_jmp(int64_t{1})), {0xEB, 0x01}, {"jmp 0x3"}},
      {"jmp -2", 32, ONE(_jmp(int64_t{-2})), {0xEB, 0xFE}, {"jmp 0x0"}},
      {"jmp +126", 64, ONE(_jmp(int64_t{126})), {0xEB, 0x7E}, {"jmp 0x80"}},
      {"jmp +0x200", 16, ONE(_jmp(int64_t{0x200})), {0xE9, 0x00, 0x02}, {"jmp 0x203"}},
      {"jmp +0x200", 32, ONE(_jmp(int64_t{0x200})), {0xE9, 0x00, 0x02, 0x00, 0x00}, {"jmp 0x205"}},
      {"jmp +0x200", 64, ONE(_jmp(int64_t{0x200})), {0xE9, 0x00, 0x02, 0x00, 0x00}, {"jmp 0x205"}},
      {"jmp ax", 16, ONE(_jmp(X86_AX)), {0xFF, 0xE0}, {"jmp ax"}},
      {"jmp eax", 16, ONE(_jmp(X86_EAX)), {0x66, 0xFF, 0xE0}, {"jmp eax"}},
      {"jmp ebx", 32, ONE(_jmp(X86_EBX)), {0xFF, 0xE3}, {"jmp ebx"}},
      {"jmp rax", 64, ONE(_jmp(X86_RAX)), {0xFF, 0xE0}, {"jmp rax"}},

      // --- jumps to labels: short, shortened and near ---
      {"jmp back 124 bytes", 32, jumpBack<122>, filler(122, {0xEB, 0x84}), {"data 122", "jmp 0x0"}},
      {"jmp back 125 bytes", 16, jumpBack<123>, filler(123, {0xEB, 0x83}), {"data 123", "jmp 0x0"}},
      {"jmp back 126 bytes", 16, jumpBack<124>, filler(124, {0xE9, 0x81, 0xFF}), {"data 124", "jmp 0x0"}},
      {"jmp back 126 bytes", 32, jumpBack<124>, filler(124, {0xE9, 0x7F, 0xFF, 0xFF, 0xFF}),
       {"data 124", "jmp 0x0"}},
      {"jmp back 126 bytes", 64, jumpBack<124>, filler(124, {0xE9, 0x7F, 0xFF, 0xFF, 0xFF}),
       {"data 124", "jmp 0x0"}},
      {"jmp back 0x300 bytes", 16, jumpBack<0x2FE>, filler(0x2FE, {0xE9, 0xFF, 0xFC}), {"data 766", "jmp 0x0"}},
      {"jmp forward", 64,
       [](X86Writer& w) {
         // The label comes after the jump, and the short form is still expected: 2 bytes of jump
         // and 10 of data put "end" at 0xC, a displacement of 0x0A.
         w.append(new _base(0)).append(new _jmp("end")).append(new _dx<uint8_t>(0x90, 10));
         w.append(new _label("end")).append(new _hlt);
       },
       filler(0, {0xEB, 0x0A, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xF4}),
       {"jmp 0xc", "data 10", "hlt"}},
      {"conditional jumps", 32,
       [](X86Writer& w) {
         // Covers both directions in one row. "end" is at 7; the jump at 2 ends at 4, so its
         // displacement is 3, and the jump at 4 ends at 6, so going back to 0 takes -6, or 0xFA.
         w.append(new _base(0)).append(new _label("top")).append(new _jc("top")).append(new _jnc("end"));
         w.append(new _jnz("top")).append(new _hlt).append(new _label("end"));
       },
       {0x72, 0xFE, 0x73, 0x03, 0x75, 0xFA, 0xF4}, {"jb 0x0", "jae 0x7", "jne 0x0", "hlt"}},
      {"conditional jumps", 16,
       [](X86Writer& w) {
         // The data puts "end" at 2 + 120 = 0x7A, still in reach of a short jump. The second jump
         // targets itself, which gives -2.
         w.append(new _base(0)).append(new _jnz("end")).append(new _dx<uint8_t>(0x90, 120));
         w.append(new _label("end")).append(new _jc("end"));
       },
       Bytes().put({0x75, 0x78}).fill(0x90, 122).put({0x72, 0xFE}).take(),
       {"jne 0x7a", "data 120", "jb 0x7a"}},

      // --- descriptor-table loads ---
      {"lgdt", 16, ONE(_lgdt(0x27, uint64_t{0x12300})),
       Bytes().put({0xEB, 0x0A, 0x27, 0x00}).value(0x12300, 8).put({0x0F, 0x01, 0x16, 0x02, 0x00}).take(),
       {"jmp 0xc", "data 10", "lgdtw ds:0x2"}},
      {"lgdt", 32,
       [](X86Writer& w) { w.append(new _base(0x12000)).append(new _hlt).append(new _lgdt(0x2F, uint64_t{0x12400})); },
       Bytes().put({0xF4, 0xEB, 0x0A, 0x2F, 0x00}).value(0x12400, 8).put({0x0F, 0x01, 0x15}).value(0x12003, 4).take(),
       {"hlt", "jmp 0xd", "data 10", "lgdtd ds:0x12003"}},
      {"lgdt", 64, ONE(_lgdt(0x7F, uint64_t{0xFFFFF80000001000ull})),
       Bytes().put({0xEB, 0x0A, 0x7F, 0x00}).value(0xFFFFF80000001000ull, 8).put({0x0F, 0x01, 0x15, 0xEF, 0xFF, 0xFF, 0xFF}).take(),
       {"jmp 0xc", "data 10", "lgdt [rip+0xffffffffffffffef]"}},
      {"lgdt of a label", 32,
       [](X86Writer& w) {
         // The load takes 2 bytes of jump, 10 of data and 7 of instruction, so the table is at
         // 0x8000 + 0x13 = 0x8013, while the instruction's own operand is the data at 0x8002.
         w.append(new _base(0x8000)).append(new _lgdt(0x17, "table")).append(new _label("table"));
         // Three 8-byte entries match the limit 0x17 = 3 * 8 - 1.
         w.append(new _dx<uint64_t>(0, 3));
       },
       Bytes().put({0xEB, 0x0A, 0x17, 0x00}).value(0x8013, 8).put({0x0F, 0x01, 0x15}).value(0x8002, 4)
           .value(0, 24).take(),
       {"jmp 0xc", "data 10", "lgdtd ds:0x8002", "data 24"}},
      {"lidt", 16, ONE(_lidt(0, 0)),
       Bytes().put({0xEB, 0x0A}).value(0, 10).put({0x0F, 0x01, 0x1E, 0x02, 0x00}).take(),
       {"jmp 0xc", "data 10", "lidtw ds:0x2"}},
      {"lidt", 32, ONE(_lidt(0xFFF, uint64_t{0x5000})),
       Bytes().put({0xEB, 0x0A, 0xFF, 0x0F}).value(0x5000, 8).put({0x0F, 0x01, 0x1D}).value(2, 4).take(),
       {"jmp 0xc", "data 10", "lidtd ds:0x2"}},
      {"lidt", 64, ONE(_lidt(0xFFF, uint64_t{0xFFFFF80000002000ull})),
       Bytes().put({0xEB, 0x0A, 0xFF, 0x0F}).value(0xFFFFF80000002000ull, 8).put({0x0F, 0x01, 0x1D, 0xEF, 0xFF, 0xFF, 0xFF}).take(),
       {"jmp 0xc", "data 10", "lidt [rip+0xffffffffffffffef]"}},

      // --- data and padding ---
      {"data", 32,
       [](X86Writer& w) {
         // The second argument is a repeat count: 3 single bytes, 2 words and one quadword make 15
         // bytes. The offset 0x12 then adds three nop bytes, and hlt lands at 18.
         w.append(new _dx<uint8_t>(0xAB, 3)).append(new _dx<uint16_t>(0x1234, 2));
         w.append(new _dx<uint64_t>(0x0102030405060708ull)).append(new _offset(0x12)).append(new _hlt);
       },
       {0xAB, 0xAB, 0xAB, 0x34, 0x12, 0x34, 0x12, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x90, 0x90,
        0x90, 0xF4},
       {"data 15", "nop", "nop", "nop", "hlt"}},

      // --- whole programs ---
      {"segment set-up with a progress byte", 32,
       [](X86Writer& w) {
         // The row's mode is 32, so this also checks that a bits element inside a program takes
         // over. The 14 bytes are the same as the start of the start-up page.
         w.append(new _base(0)).append(new _bits(16)).append(new _cli);
         w.append(new _mov(X86_AX, X86_CS)).append(new _mov(X86_DS, X86_AX)).append(new _jmp(int64_t{1}));
         w.append(new _label("check")).append(new _dx<uint8_t>(0, 1)).append(new _mov(X86_AL, 1));
         w.append(new _mov("[check]", X86_AL));
       },
       {0xFA, 0x8C, 0xC8, 0x8E, 0xD8, 0xEB, 0x01, 0x00, 0xB0, 0x01, 0x88, 0x06, 0x07, 0x00},
       {"mode 16", "cli", "mov ax,cs", "mov ds,ax", "jmp 0x8", "data 1", "mov al,0x1", "mov BYTE PTR ds:0x7,al"}},
      {"start-up page", 64, [](X86Writer& w) { buildStartupProgram(w, kStartup); }, startupBytes(kStartup),
       startupListing(false)},
      {"start-up page with beep", 64, [](X86Writer& w) { buildStartupProgram(w, kStartupBeep); },
       startupBytes(kStartupBeep), startupListing(true)},
      {"64-bit stage", 64,
       [](X86Writer& w) {
         // The operand's 64-bit type goes with the full 8-byte immediate, even for a value as
         // small as 0x2000.
         w.append(new _base(0)).append(new _mov(X86_RAX, uint64_t{0x2000}));
         w.append(new _mov(X86_CR3, X86_RAX)).append(new _mov(X86_RAX, uint64_t{0xFFFFF80000401230ull}));
         // Same ending as the start-up page: an indirect jump through RAX, then a hlt behind it.
         w.append(new _jmp(X86_RAX)).append(new _hlt);
       },
       Bytes().put({0x48, 0xB8}).value(0x2000, 8).put({0x0F, 0x22, 0xD8, 0x48, 0xB8}).value(0xFFFFF80000401230ull, 8)
           .put({0xFF, 0xE0, 0xF4}).take(),
       {"movabs rax,0x2000", "mov cr3,rax", "movabs rax,0xfffff80000401230", "jmp rax", "hlt"}},
  };
  return cases;
}

}  // namespace QXC::asmtest
