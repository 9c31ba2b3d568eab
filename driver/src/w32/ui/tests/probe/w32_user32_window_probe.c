/* A kernel DLL with windows of its own: it registers an ANSI and a wide
   class whose procedures live here, creates a parent and a child window,
   sends and posts messages and pumps them, subclasses a window, reads and
   writes window and class long values, and destroys everything. Each step
   is one transcript line; the procedures write theirs as they are called,
   with whether they run on the thread that called into the DLL. */
typedef unsigned long long u64;
typedef long long i64;
typedef unsigned short WCHAR;
typedef u64 HWND;

#define API __declspec(dllimport)
typedef i64 (*WNDPROC)(HWND, unsigned, u64, i64);
/* The x64 layout: proc is at offset 8 after padding, the two extra sizes at 16 and 20, and name at
   64, for 72 bytes. Both register functions share the type because menu and name are untyped
   pointers. */
typedef struct {
  unsigned style;
  WNDPROC proc;
  int clsExtra, wndExtra;
  u64 instance, icon, cursor, background;
  const void* menu;
  const void* name;
} WNDCLASS;
/* The order and widths must match what GetMessageA fills in: message at 8, wParam at 16, time at
   32, and 48 bytes in all with priv at the end. */
typedef struct {
  HWND hwnd;
  unsigned message;
  u64 wParam;
  i64 lParam;
  unsigned time;
  int x, y;
  unsigned priv;
} MSG;
typedef struct {
  int left, top, right, bottom;
} RECT;

API unsigned short RegisterClassA(const WNDCLASS* wc);
API unsigned short RegisterClassW(const WNDCLASS* wc);
API int UnregisterClassA(const char* name, u64 instance);
API int GetClassInfoA(u64 instance, const char* name, WNDCLASS* wc);
API u64 GetClassLongPtrA(HWND hwnd, int index);
API HWND CreateWindowExA(unsigned ex, const char* cls, const char* name, unsigned style, int x, int y, int w, int h,
                         HWND parent, u64 menu, u64 instance, void* param);
API HWND CreateWindowExW(unsigned ex, const WCHAR* cls, const WCHAR* name, unsigned style, int x, int y, int w, int h,
                         HWND parent, u64 menu, u64 instance, void* param);
API int DestroyWindow(HWND hwnd);
API int IsWindow(HWND hwnd);
API HWND GetParent(HWND hwnd);
API i64 GetWindowLongPtrA(HWND hwnd, int index);
API i64 GetWindowLongPtrW(HWND hwnd, int index);
API int GetWindowLongA(HWND hwnd, int index);
API i64 SetWindowLongPtrA(HWND hwnd, int index, i64 value);
API unsigned GetWindowThreadProcessId(HWND hwnd, unsigned* process);
API i64 SendMessageA(HWND hwnd, unsigned message, u64 wParam, i64 lParam);
API int PostMessageA(HWND hwnd, unsigned message, u64 wParam, i64 lParam);
API int GetMessageA(MSG* msg, HWND hwnd, unsigned first, unsigned last);
API int PeekMessageA(MSG* msg, HWND hwnd, unsigned first, unsigned last, unsigned remove);
API int TranslateMessage(const MSG* msg);
API i64 DispatchMessageA(const MSG* msg);
API i64 DefWindowProcA(HWND hwnd, unsigned message, u64 wParam, i64 lParam);
API i64 CallWindowProcA(WNDPROC proc, HWND hwnd, unsigned message, u64 wParam, i64 lParam);
API int GetClientRect(HWND hwnd, RECT* rect);
API int GetWindowRect(HWND hwnd, RECT* rect);
API int MoveWindow(HWND hwnd, int x, int y, int w, int h, int repaint);
API int ShowWindow(HWND hwnd, int command);
API int wsprintfA(char* buffer, const char* format, ...);
API unsigned GetCurrentThreadId(void);
API unsigned GetLastError(void);

#define WM_CREATE 0x01
#define WM_DESTROY 0x02
#define WM_QUIT 0x12
#define WM_NCCREATE 0x81
#define WM_USER 0x400
/* Negative indices name fixed window fields; indices from 0 are byte offsets into the extra bytes
   the class asked for with wndExtra. */
#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

#include "probe_transcript.h"

static unsigned runThread;
/* The procedure that subclassProc passes messages on to. It is stored only after SetWindowLongPtrA
   has returned, so no message may be dispatched to the child in between. */
static WNDPROC original;

/* Lines are formatted by the DLL's own wsprintfA, which runs natively. */
static void printLine(const char* format, i64 a, i64 b, i64 c) {
  char text[256];
  wsprintfA(text, format, a, b, c);
  put(text);
  put("\n");
}

static const char* where(void) { return GetCurrentThreadId() == runThread ? "on the calling thread" : "elsewhere"; }

/* Serves the parent and the child alike. Its lines appear in the transcript at the moment of the
   call, so those of a sent message come before the line that reports its result. */
static i64 windowProc(HWND hwnd, unsigned message, u64 wParam, i64 lParam) {
  switch (message) {
    case WM_NCCREATE:
      put("proc WM_NCCREATE ");
      put(where());
      put("\n");
      /* The message goes on to DefWindowProcA, whose nonzero answer lets the creation continue; a
         0 from here would abort it. */
      break;
    case WM_CREATE: {
      /* The window manager learns the window inside its creation. */
      printLine("proc WM_CREATE userdata %d", GetWindowLongPtrA(hwnd, GWLP_USERDATA), 0, 0);
      /* runProbe reads this 77 back after CreateWindowExA, which shows that a value set during
         creation survives it. */
      SetWindowLongPtrA(hwnd, GWLP_USERDATA, 77);
      return 0;
    }
    case WM_USER + 1:
      printLine("proc WM_USER+1 wParam %d lParam %d", (i64)wParam, lParam, 0);
      /* The result encodes both parameters: 3 and 4 give 304, so swapped or lost arguments would
         show. */
      return (i64)(wParam * 100 + lParam);
    case WM_USER + 2:
      put("proc WM_USER+2 posted ");
      put(where());
      put("\n");
      return 5;
    case WM_DESTROY:
      /* Offset 0 of the extra bytes holds the parent's own handle in the parent and 0 in the
         child, so the line prints 1 and 0. */
      printLine("proc WM_DESTROY is the parent %d", hwnd == (HWND)GetWindowLongPtrA(hwnd, 0) ? 1 : 0, 0, 0);
      return 0;
    default:
      break;
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

static i64 subclassProc(HWND hwnd, unsigned message, u64 wParam, i64 lParam) {
  if (message == WM_USER + 1) {
    put("subclass WM_USER+1\n");
    /* Adds 1 to the original's result, which proves that both procedures ran: parameters 1 and 2
       give 102, then 103. */
    return CallWindowProcA(original, hwnd, message, wParam, lParam) + 1;
  }
  return CallWindowProcA(original, hwnd, message, wParam, lParam);
}

static i64 wideProc(HWND hwnd, unsigned message, u64 wParam, i64 lParam) {
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

static void runProbe(void) {
  /* Must come first, since where() compares against it as soon as a window procedure runs. */
  runThread = GetCurrentThreadId();
  /* Sixteen extra bytes leave room for the handle stored at offset 0. The cursor value is read
     back later with GetClassLongPtrA, where -12 is the cursor's index. */
  WNDCLASS wc = {0, windowProc, 0, 16, 0, 0, 0x10101, 0, 0, "ProbeWindow"};
  unsigned short atom = RegisterClassA(&wc);
  printLine("RegisterClassA atom nonzero %d", atom != 0, 0, 0);
  static const WCHAR wideName[] = {'P', 'r', 'o', 'b', 'e', 'W', 0};
  WNDCLASS wcw = {0, wideProc, 0, 8, 0, 0, 0, 0, 0, wideName};
  printLine("RegisterClassW atom nonzero %d", RegisterClassW(&wcw) != 0, 0, 0);
  WNDCLASS info;
  int found = GetClassInfoA(0, "ProbeWindow", &info);
  printLine("GetClassInfoA %d same procedure %d", found, info.proc == windowProc, 0);

  HWND parent = CreateWindowExA(0, "ProbeWindow", "Parent", 0x10000000, 10, 10, 200, 100, 0, 0, 0, 0);
  printLine("CreateWindowExA parent nonzero %d", parent != 0, 0, 0);
  SetWindowLongPtrA(parent, 0, (i64)parent);
  printLine("GetWindowLongPtrA userdata %d", GetWindowLongPtrA(parent, GWLP_USERDATA), 0, 0);
  printLine("GetWindowLongPtrA procedure is ours %d", GetWindowLongPtrA(parent, GWLP_WNDPROC) == (i64)windowProc, 0, 0);
  printLine("GetClassLongPtrA cursor %x", (i64)GetClassLongPtrA(parent, -12), 0, 0);
  /* 0x50000000 is a visible child window. For a child the menu argument is its identifier, here 1. */
  HWND child = CreateWindowExA(0, "ProbeWindow", "Child", 0x50000000, 5, 5, 50, 20, parent, 1, 0, 0);
  SetWindowLongPtrA(child, 0, 0);
  printLine("CreateWindowExA child nonzero %d parent matches %d", child != 0, GetParent(child) == parent, 0);
  unsigned process = 0;
  unsigned thread = GetWindowThreadProcessId(child, &process);
  printLine("GetWindowThreadProcessId is the calling thread %d process nonzero %d", thread == runThread, process != 0,
            0);
  HWND wide = CreateWindowExW(0, wideName, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0);
  SetWindowLongPtrA(wide, 0, 9);
  /* GetWindowLongA reads 32 bits of the 8-byte slot, enough for the 9 stored there. wideProc sets
     no user data, so that value stays 0. */
  printLine("wide window: GetWindowLongA %d GetWindowLongPtrW userdata %d", GetWindowLongA(wide, 0),
       GetWindowLongPtrW(wide, GWLP_USERDATA), 0);

  printLine("SendMessageA returned %d", SendMessageA(parent, WM_USER + 1, 3, 4), 0, 0);
  /* Posting only queues the message; the procedure's line appears once the loop below dispatches
     it. */
  printLine("PostMessageA %d", PostMessageA(child, WM_USER + 2, 0, 0), 0, 0);
  /* Without a window the message goes to the thread's own queue, behind the one for the child, and
     its 9 comes back as wParam. */
  PostMessageA(0, WM_QUIT, 9, 0);
  MSG msg;
  /* The last argument, 0, leaves the message in the queue, so the loop still receives it. */
  printLine("PeekMessageA %d", PeekMessageA(&msg, 0, 0, 0, 0), 0, 0);
  int pumped = 0;
  /* GetMessageA returns 0 for WM_QUIT and -1 on an error, and either ends the loop. The count caps
     the dispatches at eight should other messages keep arriving. */
  while (GetMessageA(&msg, 0, 0, 0) > 0 && pumped < 8) {
    TranslateMessage(&msg);
    printLine("DispatchMessageA returned %d", DispatchMessageA(&msg), 0, 0);
    ++pumped;
  }
  printLine("message loop ended on WM_QUIT %d with %d", msg.message == WM_QUIT, (i64)msg.wParam, 0);

  original = (WNDPROC)SetWindowLongPtrA(child, GWLP_WNDPROC, (i64)subclassProc);
  printLine("SetWindowLongPtrA returned the old procedure %d", original == windowProc, 0, 0);
  printLine("SendMessageA through the subclass returned %d", SendMessageA(child, WM_USER + 1, 1, 2), 0, 0);

  RECT rect;
  MoveWindow(child, 7, 8, 30, 40, 1);
  /* The child's style has no border or caption, so its client area is the full 30 by 40 set by
     MoveWindow. */
  GetClientRect(child, &rect);
  printLine("GetClientRect %d %d", rect.right, rect.bottom, 0);
  /* This rectangle is in screen coordinates, so it includes the parent's position, while
     MoveWindow took 7, 8 relative to the parent's client area. */
  GetWindowRect(child, &rect);
  printLine("GetWindowRect %d %d", rect.left, rect.top, 0);
  /* Command 0 hides the window; the result tells whether it was visible before. */
  printLine("ShowWindow was visible %d", ShowWindow(child, 0), 0, 0);

  /* Destroying the parent destroys the child too, so WM_DESTROY is printed twice, the child's by
     way of the subclass. */
  printLine("DestroyWindow parent %d", DestroyWindow(parent), 0, 0);
  printLine("IsWindow child after its parent %d", IsWindow(child), 0, 0);
  printLine("DestroyWindow wide %d", DestroyWindow(wide), 0, 0);
  /* The result is kept in a variable because C leaves the order of arguments open: inside the
     call, GetLastError could run before DestroyWindow. */
  int again = DestroyWindow(parent);
  printLine("DestroyWindow again %d error %d", again, GetLastError(), 0);
  /* A class can be unregistered only when no window of it remains, so this has to follow the calls
     that destroy the windows. */
  printLine("UnregisterClassA %d", UnregisterClassA("ProbeWindow", 0), 0, 0);
  /* Class names are shared between the narrow and wide functions, so the narrow spelling should
     find the class registered as wide. */
  printLine("UnregisterClassA wide by its narrow name %d", UnregisterClassA("ProbeW", 0), 0, 0);
  printLine("GetClassInfoA after %d", GetClassInfoA(0, "ProbeWindow", &info), 0, 0);
  put("end\n");
}
