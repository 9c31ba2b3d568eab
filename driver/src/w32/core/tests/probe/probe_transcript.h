/* The transcript writer of the Wine differential probes. Each probe is one
   program built twice, as a kernel DLL run on a task and as a console program
   run under Wine, and writes one transcript of "<step> = <answer>" lines that
   the test compares line by line. Built with -nostdlib as a kernel DLL: no
   runtime, so the formatting is done by hand.

   The probe defines runProbe(); this header gives it the writer and the
   program's entry points, in one of two forms:
   - by default the DLL keeps the transcript in a buffer of its own, exported
     as "transcript", and its "Run" export answers the length; the console
     program starts at the runtime's main;
   - with PROBE_WRITES_CALLERS_BUFFER, the DLL's "Transcript" export writes
     into the caller's buffer (args: its address and size); the console
     program is built without a runtime and starts at mainCRTStartup.
   PROBE_CONSOLE selects the console program; PROBE_TRANSCRIPT_SIZE sizes the
   probe's own buffer. */
#pragma once

#ifndef PROBE_TRANSCRIPT_SIZE
#define PROBE_TRANSCRIPT_SIZE 16384
#endif

__declspec(dllimport) unsigned GetLastError(void);
__declspec(dllimport) void SetLastError(unsigned value);

static void runProbe(void);

static char transcriptText[PROBE_TRANSCRIPT_SIZE];
static char* transcriptAt = transcriptText;
static char* transcriptEnd = transcriptText + sizeof transcriptText;

/* Starts an empty transcript in the given buffer. */
static void beginTranscript(char* buffer, int size) {
  transcriptAt = buffer;
  transcriptEnd = buffer + size;
  if (size > 0) *buffer = 0;
}

static int __attribute__((unused)) transcriptLength(void) { return (int)(transcriptAt - transcriptText); }

/* Appends text, always leaving room for the terminator. */
static void put(const char* text) {
  while (*text && transcriptAt + 1 < transcriptEnd) *transcriptAt++ = *text++;
  if (transcriptAt < transcriptEnd) *transcriptAt = 0;
}

static void putHex(unsigned long long value) {
  char digits[17];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  put("0x");
  while (n > 0) {
    char one[2] = {digits[--n], 0};
    put(one);
  }
}

/* "name = value" */
static void __attribute__((unused)) line(const char* name, unsigned long long value) {
  put(name);
  put(" = ");
  putHex(value);
  put("\n");
}

/* "name = value error last-error" */
static void __attribute__((unused)) lineError(const char* name, unsigned long long value) {
  const unsigned error = GetLastError();
  put(name);
  put(" = ");
  putHex(value);
  put(" error ");
  putHex(error);
  put("\n");
}

/* A step with its last error, which is then cleared for the next one. */
static void __attribute__((unused)) step(const char* name, unsigned long long value) {
  lineError(name, value);
  SetLastError(0);
}

__declspec(dllimport) void* GetStdHandle(unsigned which);
__declspec(dllimport) int WriteFile(void* file, const void* data, unsigned size, unsigned* written, void* overlapped);

#define PROBE_STANDARD_OUTPUT ((unsigned)-11)

#ifdef PROBE_WRITES_CALLERS_BUFFER
#ifdef PROBE_CONSOLE
__declspec(dllimport) void ExitProcess(unsigned code);
void mainCRTStartup(void) {
  beginTranscript(transcriptText, sizeof transcriptText);
  runProbe();
  unsigned written = 0;
  WriteFile(GetStdHandle(PROBE_STANDARD_OUTPUT), transcriptText, (unsigned)transcriptLength(), &written, 0);
  ExitProcess(0);
}
#else
/* args: the transcript's buffer and its size. */
__declspec(dllexport) int Transcript(unsigned long long* args) {
  beginTranscript((char*)args[0], (int)args[1]);
  runProbe();
  return 0;
}
int DllEntry(void* instance, unsigned reason, void* reserved) { return 1; }
#endif
#else
#ifdef PROBE_CONSOLE
int main(void) {
  beginTranscript(transcriptText, sizeof transcriptText);
  runProbe();
  unsigned written = 0;
  WriteFile(GetStdHandle(PROBE_STANDARD_OUTPUT), transcriptText, (unsigned)transcriptLength(), &written, 0);
  return 0;
}
#else
__declspec(dllexport) char* transcript = transcriptText;
__declspec(dllexport) int Init(void* args) { return 0; }
__declspec(dllexport) int Run(void* args) {
  beginTranscript(transcriptText, sizeof transcriptText);
  runProbe();
  return transcriptLength();
}
int __attribute__((stdcall)) DllEntry(void* module, unsigned reason, void* reserved) { return 1; }
#endif
#endif
