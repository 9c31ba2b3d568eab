/* A kernel-DLL-shaped library for the image reader's peer test: named,
   nameless, data and forwarded exports, imports by name and by ordinal, and
   a table of pointers that the loader must relocate. */
__declspec(dllimport) void __stdcall Sleep(unsigned milliseconds);
__declspec(dllimport) int depByName(int value);
__declspec(dllimport) int depByOrdinal(int value);

int alpha(int x) { return x + 1; }
int beta(int x) { return x * 2; }
int hidden(int x) { return x - 3; }
int combined(int x) { return depByName(x) + depByOrdinal(x); }

int (*table[])(int) = {alpha, beta, hidden, combined};
const char* message = "peer";
int counter = 5;

int DllEntry(void) {
  Sleep(0);
  return table[0](counter) > 0;
}
