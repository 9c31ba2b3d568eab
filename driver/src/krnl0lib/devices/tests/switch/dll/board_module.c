/* A kernel module that drives one board: the I210 of the switching tests.
   Its QXDRV_checkBoard answers 0 for that board's full name and counts the
   calls it got with a second argument other than 0; built with
   WITHOUT_BOARD_CHECK it has no such export. Built with -nostdlib. */
static int badCalls;

#ifndef WITHOUT_BOARD_CHECK
static int contains(const char* text, const char* part) {
  for (; *text != 0; ++text) {
    const char* a = text;
    const char* b = part;
    while (*b != 0 && *a == *b) ++a, ++b;
    if (*b == 0) return 1;
  }
  return 0;
}

__declspec(dllexport) int QXDRV_checkBoard(const char* deviceName, int reserved) {
  if (reserved != 0) ++badCalls;
  if (deviceName == 0 || reserved != 0) return 0x101E0000;
  return contains(deviceName, "PCI\\VEN_8086&DEV_1533") ? 0 : 0x101E0000;
}

#endif

__declspec(dllexport) int BadCalls(void* args) { return badCalls; }

int DllEntry(void* image, unsigned reason, void* reserved) { return 1; }
