// user32.dll and comctl32.dll as a kernel DLL reaches them: the exports are
// taken from the providers as the loader binds them and called on a
// real-time task; the application's window system (platform/win32) answers
// the forwarded calls, calls the kernel window procedures through their
// thunks, and logs every call it serves.
#include "../../core/tests/w32_task_fixture.h"

#include "kernel/task.h"
#include "w32/core/w32svc.h"
#include "w32/ui/w32windowmgr.h"
#include "win32/window_system.h"

#include <cstring>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

// Checks calls from up to three sides: the value the export returned, the messages the local
// window procedures recorded, and the lines the window system logged. Tests that need a task wrap
// their body in onKernelTask, which keeps the clock stepping, acts for an application thread and
// remembers the task in testTask. The procedures report through file-level variables, so a test
// clears calls just before the step it examines. Log sequences are mostly compared after the task
// has ended. The later tests also drive the window manager directly and the formatting exports
// without any task.
#define MS __attribute__((ms_abi))

using WndProc = uint64_t(MS*)(uint64_t, uint32_t, uint64_t, uint64_t);

constexpr uint32_t WM_CREATE = 0x01;
constexpr uint32_t WM_DESTROY = 0x02;
constexpr uint32_t WM_QUIT = 0x12;
constexpr uint32_t WM_GETMINMAXINFO = 0x24;
constexpr uint32_t WM_NCCREATE = 0x81;
constexpr uint32_t WM_USER = 0x400;
// Negative indexes select a window's built-in values; indexes from 0 up are byte offsets into the
// extra bytes its class asked for with cbWndExtra.
constexpr int32_t GWLP_WNDPROC = -4;
constexpr int32_t GWL_STYLE = -16;
constexpr int32_t GWLP_USERDATA = -21;
constexpr uint32_t WS_CHILD = 0x40000000;
constexpr uint32_t WS_VISIBLE = 0x10000000;
constexpr uint64_t kDllInstance = 0x7FFA00000000ull;  // the kernel DLL's own module handle
// The last error expected when a window that is already gone is destroyed a second time.
constexpr uint32_t kInvalidWindowHandle = 1400;

// Has the layout of both WNDCLASSA and WNDCLASSW on 64-bit Windows. Names are held as plain
// addresses, so one struct serves the ANSI and the wide exports.
struct WndClass {
  uint32_t style;
  uint64_t lpfnWndProc;
  int32_t cbClsExtra;
  int32_t cbWndExtra;
  uint64_t hInstance, hIcon, hCursor, hbrBackground, lpszMenuName, lpszClassName;
};
// The exports take untyped pointers, so the compiler cannot catch a wrong layout at the call.
// Style 4, padding 4, procedure 8, two counts 8 and six 8-byte fields make 72.
static_assert(sizeof(WndClass) == 72);

struct Msg {
  uint64_t hwnd;
  uint32_t message;
  uint64_t wParam;
  uint64_t lParam;
  uint32_t time;
  int32_t x, y;
  uint32_t priv;
};
// The handle takes 8 bytes, message and padding 8, the two parameters 16, time 4, the point 8 and
// the last field 4, which makes 48.
static_assert(sizeof(Msg) == 48);

// Right and bottom lie just outside the rectangle, so the width is right minus left.
struct Rect {
  int32_t left, top, right, bottom;
};

// What the kernel window procedures saw.
struct Call {
  uint64_t hwnd;
  // The number as received, except that subclassProc adds bit 0x10000 to tell its entries from
  // those of the procedure it calls.
  uint32_t message;
  uint64_t wParam;
  uint64_t lParam;
  // The task that was current when the procedure was entered. Comparing it with testTask shows
  // that no other task ran the procedure.
  QXC::Task* task;
};
// Entries are in order of entry: each procedure records itself before doing anything else, so an
// outer message stands ahead of the messages its handling causes.
std::vector<Call> calls;
// Set by onKernelTask before the body runs, and used for comparison only.
QXC::Task* testTask = nullptr;
// All ones means that no WM_CREATE has been handled since SetUp. The value expected from a new
// window is 0, so the two cannot be confused.
uint64_t userDataInCreate = ~0ull;

// The bound exports, found by name as the loader finds them.
void* exportOf(const char* library, const char* name) {
  auto* service = QXC::_SingleInstance<QXC::W32Svc>::instance();
  auto it = service->providers.find(QXC::_string<char>(library));
  // Null stands for an unknown library as well as for an unknown name. The call template uses the
  // pointer as it comes, so its callers must name an existing export.
  if (it == service->providers.end()) return nullptr;
  QXC::PeFunctionSet& set = QXC::ExportProvider::exports(it->value);
  // The set is searched by an element of its own type, so a temporary entry carrying the name
  // serves as the key.
  QXC::_Ptr<QXC::PeFunction> probe(new QXC::PeFunction(0, QXC::_string<char>(name), -1, 0));
  auto found = set.find(probe);
  return found != set.end() ? reinterpret_cast<void*>(uintptr_t((*found)->function)) : nullptr;
}

// Gives -1 for a name the set does not hold. The library itself must have a provider, since the
// iterator is used without a check.
int32_t argumentCountOf(const char* library, const char* name) {
  auto* service = QXC::_SingleInstance<QXC::W32Svc>::instance();
  auto it = service->providers.find(QXC::_string<char>(library));
  QXC::PeFunctionSet& set = QXC::ExportProvider::exports(it->value);
  QXC::_Ptr<QXC::PeFunction> probe(new QXC::PeFunction(0, QXC::_string<char>(name), -1, 0));
  auto found = set.find(probe);
  return found != set.end() ? (*found)->argumentCount : -1;
}

// The function type is built from the argument types exactly as the caller writes them, which is
// why call sites spell out uint64_t(0) and the pointer casts. A plain 0 would be passed as a
// 32-bit int, and the Microsoft convention leaves the upper half of its register undefined, so a
// handle or pointer could arrive with stray high bits.
template <typename R, typename... A>
R call(const char* name, A... arguments) {
  using F = R(MS*)(A...);
  auto f = reinterpret_cast<F>(exportOf("user32.dll", name));
  return f(arguments...);
}
// __VA_OPT__ drops the comma when there are no arguments, as in U64("GetDesktopWindow"). The U64
// form is for handles and message results, I32 for BOOL and int results.
#define U64(name, ...) call<uint64_t>(name __VA_OPT__(, ) __VA_ARGS__)
#define I32(name, ...) call<int32_t>(name __VA_OPT__(, ) __VA_ARGS__)

uint64_t address(const void* p) { return uint64_t(uintptr_t(p)); }

// Window procedure of the ANSI classes registered here. Its two private messages have results that
// are easy to predict, and whatever it does not answer goes to the default procedure.
MS uint64_t kernelProc(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  calls.push_back({hwnd, message, wParam, lParam, QXC::Task::current()});
  if (message == WM_CREATE) {
    // Asked inside the creation: the window manager learns the window now.
    userDataInCreate = call<uint64_t>("GetWindowLongPtrA", hwnd, GWLP_USERDATA);
    call<uint64_t>("SetWindowLongPtrA", hwnd, GWLP_USERDATA, uint64_t(0x5EED));
    // Zero lets the creation go on; -1 in answer to WM_CREATE would make CreateWindowExA fail.
    return 0;
  }
  // A result that depends on both parameters shows that both arrived: 7 and 9 give 16.
  if (message == WM_USER + 1) return wParam + lParam;
  // All ones reveals a result that was cut to 32 bits on its way back.
  if (message == WM_USER + 2) return ~0ull;
  // WM_NCCREATE comes through here too and needs the default procedure's nonzero answer, or the
  // window would not be created.
  return call<uint64_t>("DefWindowProcA", hwnd, message, wParam, lParam);
}

// Must hold the previous procedure before the next message reaches the subclassed window, because
// subclassProc passes every message on to it.
uint64_t subclassedFrom = 0;
// Adds 1000 to whatever the old procedure returned, so the sender can tell from the result that
// both ran: parameters 2 and 3 give 5 inside and 1005 outside.
MS uint64_t subclassProc(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  // The added bit lies above the 16-bit message numbers, so a marked entry cannot equal an
  // unmarked one.
  calls.push_back({hwnd, message | 0x10000, wParam, lParam, QXC::Task::current()});
  return call<uint64_t>("CallWindowProcA", subclassedFrom, hwnd, message, wParam, lParam) + 1000;
}

// Answers nothing itself. Every message is recorded and left to the wide default procedure,
// including those sent during creation.
MS uint64_t wideProc(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  calls.push_back({hwnd, message, wParam, lParam, QXC::Task::current()});
  return call<uint64_t>("DefWindowProcW", hwnd, message, wParam, lParam);
}

bool logHas(const std::vector<std::string>& log, const std::string& line) {
  for (const std::string& entry : log) {
    if (entry == line) return true;
  }
  return false;
}

// The lines of the log that start with one of the names, in order.
std::vector<std::string> logOf(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const std::string& line : win32::windowSystemLog()) {
    for (const char* name : names) {
      // The search is anchored at position 0, so it is a test for a prefix. The space after the
      // name keeps SetWindowLong from also matching SetWindowLongPtrA; a line made of the bare
      // name is not found.
      if (line.rfind(std::string(name) + " ", 0) == 0) out.push_back(line);
    }
  }
  return out;
}

// The application's log, for failure messages.
std::string logText() {
  std::string text;
  for (const std::string& line : win32::windowSystemLog()) text += line + "\n";
  return text;
}

std::string hex(uint64_t value) {
  // The longest result is "0x", 16 digits and the closing zero, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

class W32User32 : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    // A skip in the base class ends only the base SetUp, so this one has to stop by itself before
    // it touches the rest.
    if (IsSkipped()) return;
    // Tests compare literal handles such as 0x20010 and whole sequences of log lines, which works
    // only if each starts from a fresh window system.
    win32::resetWindowSystem();
    calls.clear();
    userDataInCreate = ~0ull;
  }
  // Runs body on a real-time task acting for the test's thread of a.
  void onKernelTask(std::function<void()> body) {
    // This object and the one below must exist before the task starts and last until onTask
    // returns, so both are locals of this scope.
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    // An ASSERT_ macro that fails inside body leaves only body. The checks a test makes after
    // onKernelTask still run, so they must not rely on the body having finished.
    EXPECT_TRUE(onTask([&] {
      // Stored ahead of the body, because procedures called from the body are checked against it.
      testTask = QXC::Task::current();
      body();
    }));
  }
};

TEST_F(W32User32, TheExportTableHasEveryExportWithItsArgumentCount) {
  struct Row {
    const char* library;
    const char* name;
    int32_t count;
  };
  // The count covers declared parameters only: wsprintfA has 2, whatever its format consumes. For
  // InitCommonControlsEx the expected -1 is also what argumentCountOf returns for a name that is
  // not found.
  const Row rows[] = {
      {"user32.dll", "GetMessageW", 4},      {"user32.dll", "wsprintfA", 2},
      {"user32.dll", "CreateWindowExW", 12}, {"user32.dll", "InSendMessage", 0},
      {"user32.dll", "PeekMessageA", 5},     {"user32.dll", "SetWindowPos", 7},
      {"comctl32.dll", "CreateToolbarEx", 13}, {"comctl32.dll", "_TrackMouseEvent", 1},
      {"comctl32.dll", "InitCommonControlsEx", -1},
  };
  for (const Row& row : rows) EXPECT_EQ(argumentCountOf(row.library, row.name), row.count) << row.name;
}

// A kernel DLL's ANSI class and its windows, step by step against the
// application's log.
TEST_F(W32User32, AKernelClassWindowsAndMessagesReachTheProcedureOnItsTask) {
  onKernelTask([&] {
    char name[] = "MyWnd";
    WndClass wc{};
    wc.lpfnWndProc = address(reinterpret_cast<void*>(&kernelProc));
    // Two pointer-sized slots, at offsets 0 and 8. The extra-byte checks further down rely on this
    // size.
    wc.cbWndExtra = 16;
    wc.hInstance = kDllInstance;
    // Read back below through GetClassLongPtrA with index -12.
    wc.hCursor = 0x10101;
    // Values below 0x10000 are resource numbers, not string addresses, so this field must come
    // through without being read as text.
    wc.lpszMenuName = 101;
    wc.lpszClassName = address(name);
    const uint16_t atom = call<uint16_t>("RegisterClassA", static_cast<const void*>(&wc));
    ASSERT_NE(atom, 0);

    WndClass info{};
    EXPECT_EQ(I32("GetClassInfoA", kDllInstance, static_cast<const char*>(name), static_cast<void*>(&info)), 1);
    // All 72 bytes are compared, lpszClassName included, so the export has to hand back the very
    // address that was registered and not that of a copy.
    EXPECT_EQ(std::memcmp(&info, &wc, sizeof wc), 0) << "what the kernel DLL registered, its own procedure";
    EXPECT_EQ(I32("GetClassInfoA", uint64_t(0), "mywnd", static_cast<void*>(&info)), 0) << "names are case-sensitive";
    // A nonzero instance has to be the one the class was registered with.
    EXPECT_EQ(I32("GetClassInfoA", uint64_t(0x1234), static_cast<const char*>(name), static_cast<void*>(&info)), 0);

    // The position 10, 20 enters the screen coordinates checked for the child later on.
    const uint64_t parent = U64("CreateWindowExA", 0u, static_cast<const char*>(name), "Parent", WS_VISIBLE, 10, 20,
                                300, 200, uint64_t(0), uint64_t(0), kDllInstance, uint64_t(0xC0FFEE));
    ASSERT_NE(parent, 0u) << logText() << "last error " << lastError() << ", procedure calls " << calls.size();
    // The messages below are indexed directly, so the test stops here if they did not arrive. They
    // are sent before CreateWindowExA returns.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, WM_NCCREATE);
    EXPECT_EQ(calls[1].message, WM_CREATE);
    for (const Call& c : calls) {
      EXPECT_EQ(c.task, testTask) << "the procedure runs nested in the task's own call";
      // The procedure knows the handle before the creating call has returned it.
      EXPECT_EQ(c.hwnd, parent);
    }
    EXPECT_EQ(userDataInCreate, 0u);
    EXPECT_EQ(U64("GetWindowLongPtrA", parent, GWLP_USERDATA), 0x5EEDu) << "set inside WM_CREATE, kept after";
    EXPECT_EQ(U64("GetWindowLongPtrA", parent, GWLP_WNDPROC), wc.lpfnWndProc) << "the kernel procedure, not the thunk";
    EXPECT_EQ(U64("GetClassLongPtrA", parent, -12), 0x10101u);
    EXPECT_EQ(U64("GetClassLongPtrA", parent, -26), 0u);

    // For a child the menu argument is its identifier, here 7, and the position is relative to the
    // parent.
    const uint64_t child = U64("CreateWindowExA", 0u, static_cast<const char*>(name), "Child", WS_CHILD | WS_VISIBLE,
                               5, 6, 50, 40, parent, uint64_t(7), uint64_t(0), uint64_t(0));
    ASSERT_NE(child, 0u);
    EXPECT_EQ(U64("GetParent", child), parent);
    uint32_t processId = 0;
    EXPECT_NE(call<uint32_t>("GetWindowThreadProcessId", child, &processId), 0u);
    EXPECT_NE(processId, 0u);
    EXPECT_NE(call<uint32_t>("GetWindowThreadProcessId", child, static_cast<uint32_t*>(nullptr)), 0u);

    calls.clear();
    EXPECT_EQ(U64("SendMessageA", parent, WM_USER + 1, uint64_t(7), uint64_t(9)), 16u);
    EXPECT_EQ(U64("SendMessageA", parent, WM_USER + 2, uint64_t(0), uint64_t(0)), ~0ull) << "all 64 bits";
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].wParam, 7u);
    EXPECT_EQ(calls[0].lParam, 9u);
    EXPECT_EQ(calls[0].task, testTask);
    uint64_t word = 0;
    // The return value 1 says only that the call succeeded. The procedure's own answer, 2 + 3,
    // arrives in word.
    EXPECT_EQ(U64("SendMessageTimeoutA", parent, WM_USER + 1, uint64_t(2), uint64_t(3), 0u, 100u, &word), 1u);
    EXPECT_EQ(word, 5u) << "the result word comes back";
    EXPECT_EQ(U64("SendMessageTimeoutA", parent, WM_USER + 2, uint64_t(0), uint64_t(0), 0u, 100u,
                  static_cast<uint64_t*>(nullptr)),
              1u)
        << "a null result word crosses as null";
    EXPECT_EQ(U64("DispatchMessageA", static_cast<const void*>(nullptr)), 0u);

    // Posted messages come back through the task's own message loop.
    calls.clear();
    EXPECT_EQ(I32("PostMessageA", child, WM_USER + 1, uint64_t(1), uint64_t(2)), 1);
    // A message posted to handle 0 goes to the thread's queue. The 3 in wParam is the exit code
    // the loop should end with.
    EXPECT_EQ(I32("PostMessageA", uint64_t(0), WM_QUIT, uint64_t(3), uint64_t(0)), 1);
    Msg msg{};
    // The last argument 0 leaves the message queued, so the loop below still receives it.
    EXPECT_EQ(I32("PeekMessageA", static_cast<void*>(&msg), uint64_t(0), 0u, 0u, 0u), 1);
    EXPECT_EQ(msg.hwnd, child) << "looked at, not removed";
    int32_t loops = 0;
    // GetMessageA returns 0 for WM_QUIT and -1 on failure, and both end the loop. The counter
    // keeps a faulty queue from looping for ever; it is not advanced when GetMessageA ends the
    // loop, so one dispatched message leaves it at 1.
    while (I32("GetMessageA", static_cast<void*>(&msg), uint64_t(0), 0u, 0u) > 0 && loops++ < 4) {
      I32("TranslateMessage", static_cast<const void*>(&msg));
      // The dispatch returns what the procedure returned, here 1 + 2.
      EXPECT_EQ(U64("DispatchMessageA", static_cast<const void*>(&msg)), 3u);
    }
    EXPECT_EQ(loops, 1);
    // The record is filled for WM_QUIT as well, so the exit code can be read after the loop.
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].hwnd, child);
    EXPECT_EQ(calls[0].message, WM_USER + 1);

    // Subclassing: the new procedure is the application's through a thunk,
    // and reaches the old one by CallWindowProc.
    const uint64_t old = U64("SetWindowLongPtrA", child, GWLP_WNDPROC, address(reinterpret_cast<void*>(&subclassProc)));
    // The value returned is the kernel address given at registration, so it can be handed straight
    // to CallWindowProcA.
    EXPECT_EQ(old, wc.lpfnWndProc);
    subclassedFrom = old;
    EXPECT_EQ(U64("GetWindowLongPtrA", child, GWLP_WNDPROC), address(reinterpret_cast<void*>(&subclassProc)));
    calls.clear();
    EXPECT_EQ(U64("SendMessageA", child, WM_USER + 1, uint64_t(2), uint64_t(3)), 1005u);
    ASSERT_EQ(calls.size(), 2u);
    // The subclassing procedure records itself before it calls the old one, so its marked entry
    // comes first.
    EXPECT_EQ(calls[0].message, (WM_USER + 1) | 0x10000);
    EXPECT_EQ(calls[1].message, WM_USER + 1);

    // Extra bytes, 16 of them.
    // The extra bytes are not cleared: the old value is whatever was there.
    U64("SetWindowLongPtrA", child, 8, uint64_t(0x1122334455667788));
    EXPECT_EQ(U64("GetWindowLongPtrA", child, 8), 0x1122334455667788ull);
    // Offset 12 is the upper half of the 8 bytes stored at offset 8, as the low-order bytes come
    // first in memory.
    EXPECT_EQ(uint32_t(I32("GetWindowLongA", child, 12)), 0x11223344u);
    // Reading 8 bytes from offset 9 would end at 17, beyond the 16 the class has. Offset 8 is the
    // last one that fits a pointer-sized value.
    EXPECT_EQ(U64("GetWindowLongPtrA", child, 9), 0u) << "past the extra bytes";
    EXPECT_EQ(U64("GetWindowLongPtrA", child, 16), 0u);
    EXPECT_EQ(U64("SetWindowLongPtrA", child, GWL_STYLE, uint64_t(0)), 0u) << "the style is not kept here";
    EXPECT_EQ(I32("IsWindowVisible", child), 1) << "and the application's is unchanged";

    // Geometry and state, answered by the application.
    Rect rect{};
    EXPECT_EQ(I32("GetWindowRect", child, static_cast<void*>(&rect)), 1);
    // The parent's corner plus the child's position: 10 + 5 and 20 + 6. With a width of 50 the
    // right edge is at 65.
    EXPECT_EQ(rect.left, 15);
    EXPECT_EQ(rect.top, 26);
    EXPECT_EQ(rect.right, 65);
    EXPECT_EQ(I32("MoveWindow", child, 1, 2, 30, 40, 1), 1);
    EXPECT_EQ(I32("GetClientRect", child, static_cast<void*>(&rect)), 1);
    // Client coordinates start at 0, so right and bottom are the width and height just given to
    // MoveWindow.
    EXPECT_EQ(rect.right, 30);
    EXPECT_EQ(rect.bottom, 40);
    int32_t point[2] = {1, 1};
    EXPECT_EQ(I32("ClientToScreen", child, static_cast<void*>(point)), 1);
    // Parent corner, new child position and point added up: 10 + 1 + 1 is 12 and 20 + 2 + 1 is 23.
    EXPECT_EQ(point[0], 12);
    EXPECT_EQ(point[1], 23);
    // The return value is the earlier state: the parent was visible until this call.
    EXPECT_EQ(I32("ShowWindow", parent, 0), 1);
    EXPECT_EQ(I32("IsWindowVisible", child), 0) << "a hidden parent hides its child";
    EXPECT_EQ(I32("SetWindowTextA", parent, ""), 1);

    // After SetParent the record still knows the parent of the creation.
    EXPECT_EQ(U64("SetParent", child, uint64_t(0)), parent);
    EXPECT_EQ(U64("GetParent", child), parent);

    calls.clear();
    EXPECT_EQ(I32("DestroyWindow", parent), 1);
    bool destroyed = false;
    // Other messages may arrive during the destruction, so the whole record is searched and no
    // position is assumed.
    for (const Call& c : calls) destroyed |= c.hwnd == parent && c.message == WM_DESTROY;
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(U64("GetParent", parent), 0u) << "the record went with DestroyWindow";
    EXPECT_EQ(I32("IsWindow", child), 1) << "no longer a child of the destroyed window";
    EXPECT_EQ(U64("GetParent", child), parent) << "its record stays until its own DestroyWindow";
    EXPECT_EQ(I32("DestroyWindow", child), 1);
    EXPECT_EQ(I32("DestroyWindow", child), 0);
    EXPECT_EQ(lastError(), kInvalidWindowHandle);
    EXPECT_EQ(U64("GetParent", child), 0u);

    // Comes after both windows are destroyed, since a class that still has windows cannot be
    // removed.
    EXPECT_EQ(I32("UnregisterClassA", static_cast<const char*>(name), kDllInstance), 1);
    EXPECT_EQ(I32("GetClassInfoA", uint64_t(0), static_cast<const char*>(name), static_cast<void*>(&info)), 0);
  });
  // A reset window system hands out 0x20010 and then 0x20020. The second DestroyWindow of the
  // child fails but is still forwarded, so it has a line of its own.
  const std::vector<std::string> expected = {
      "RegisterClassA MyWnd proc set",
      "CreateWindowExA MyWnd 'Parent' parent 0x0 param 0xc0ffee",
      "CreateWindowExA MyWnd 'Child' parent 0x20010 param 0x0",
      "DestroyWindow 0x20010",
      "DestroyWindow 0x20020",
      "DestroyWindow 0x20020",
      "UnregisterClassA MyWnd " + hex(0),
  };
  const std::vector<std::string> got =
      logOf({"RegisterClassA", "CreateWindowExA", "DestroyWindow", "UnregisterClassA"});
  // Stops the test before the loop could index past the shorter of the two lists.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The module handle is not known in advance, so this line is compared by its beginning only
    // and must differ from the entry that shows a zero instance.
    if (expected[i].rfind("UnregisterClassA", 0) == 0) {
      EXPECT_EQ(got[i].rfind("UnregisterClassA MyWnd 0x", 0), 0u) << got[i];
      EXPECT_NE(got[i], expected[i]) << "the kernel DLL's instance became the application's module";
    } else {
      EXPECT_EQ(got[i], expected[i]);
    }
  }
  EXPECT_TRUE(logHas(win32::windowSystemLog(), "SetWindowLongPtrA 0x20020 -4 procedure"))
      << "the application calls the new procedure through a thunk";
}

TEST_F(W32User32, AWideClassIsKeptApartFromTheAnsiOnes) {
  onKernelTask([&] {
    const char16_t name[] = u"Tool";
    WndClass wc{};
    wc.lpfnWndProc = address(reinterpret_cast<void*>(&wideProc));
    // Room for two 32-bit values; offset 4, used below, is the second.
    wc.cbWndExtra = 8;
    wc.lpszClassName = address(name);
    ASSERT_NE(call<uint16_t>("RegisterClassW", static_cast<const void*>(&wc)), 0);
    // The missing window name has to cross as null, which the log shows as '(null)' and not as an
    // empty text.
    const uint64_t hwnd = U64("CreateWindowExW", 0u, name, static_cast<const char16_t*>(nullptr), 0u, 0, 0, 10, 10,
                              uint64_t(0), uint64_t(0), uint64_t(0), uint64_t(0));
    ASSERT_NE(hwnd, 0u);
    // A negative 32-bit value shows that it comes back with its sign.
    I32("SetWindowLongW", hwnd, 4, -2);
    EXPECT_EQ(I32("GetWindowLongW", hwnd, 4), -2);
    EXPECT_EQ(I32("GetWindowLongA", hwnd, 4), 0) << "an A export does not see a wide window";
    // The refusal leaves the class registered, so the same call can succeed once the window is
    // destroyed.
    EXPECT_EQ(I32("UnregisterClassA", "Tool", uint64_t(0)), 0) << "windows of the class still exist";
    EXPECT_EQ(I32("DestroyWindow", hwnd), 1);
    EXPECT_EQ(I32("UnregisterClassA", "Tool", uint64_t(0)), 1);
    WndClass info{};
    EXPECT_EQ(I32("GetClassInfoW", uint64_t(0), name, static_cast<void*>(&info)), 0)
        << "the ANSI form removes the wide class of the same name";
  });
  EXPECT_TRUE(logHas(win32::windowSystemLog(), "CreateWindowExW Tool '(null)' parent 0x0 param 0x0"));
}

TEST_F(W32User32, AWindowOfAnApplicationClassIsAskedAboutEachTime) {
  onKernelTask([&] {
    const uint64_t button = U64("CreateWindowExA", 0u, "Button", "OK", 0u, 0, 0, 10, 10, uint64_t(0), uint64_t(0),
                                uint64_t(0), uint64_t(0));
    ASSERT_NE(button, 0u);
    // Drops the creation's own lines, so that the counts below cover only the reads and the write.
    win32::clearWindowSystemLog();
    EXPECT_EQ(U64("GetWindowLongPtrA", button, GWLP_USERDATA), 0u);
    EXPECT_EQ(U64("GetWindowLongPtrA", button, GWLP_USERDATA), 0u);
    // Each read asks the application three things, so two reads leave six lines. Nothing is
    // remembered between them.
    EXPECT_EQ(logOf({"IsWindowUnicode", "GetClassNameA", "GetParent"}).size(), 6u) << "asked again each time";
    EXPECT_EQ(U64("SetWindowLongPtrA", button, GWLP_USERDATA, uint64_t(5)), 0u);
    EXPECT_EQ(logOf({"SetWindowLongPtrA"}).size(), 0u) << "nothing forwarded for a window without a record";
    EXPECT_EQ(U64("CreateWindowExA", 0u, "NoSuchClass", "x", 0u, 0, 0, 1, 1, uint64_t(0), uint64_t(0), uint64_t(0),
                  uint64_t(0)),
              0u);
    EXPECT_EQ(lastError(), 1407u) << "the application's last error";
  });
}

// Bad handles, null and short buffers are refused as the application's
// user32 refuses them; nothing of the kernel DLL is written on failure.
TEST_F(W32User32, BadHandlesAndBuffersAreRefused) {
  onKernelTask([&] {
    const uint64_t bad = 0xBAD0;
    struct Case {
      const char* what;
      int32_t result;
    };
    // Distinct starting values make any write by the failing GetClientRect visible.
    Rect rect{1, 2, 3, 4};
    const Case cases[] = {
        {"DestroyWindow", I32("DestroyWindow", bad)},
        {"GetClientRect", I32("GetClientRect", bad, static_cast<void*>(&rect))},
        {"MoveWindow", I32("MoveWindow", bad, 0, 0, 1, 1, 0)},
        {"IsWindow", I32("IsWindow", bad)},
        {"PostMessageA", I32("PostMessageA", bad, WM_USER, uint64_t(0), uint64_t(0))},
        {"SendMessageA", int32_t(U64("SendMessageA", bad, WM_USER, uint64_t(0), uint64_t(0)))},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
    EXPECT_EQ(rect.left, 1) << "a failed call leaves the caller's rectangle";
    EXPECT_EQ(rect.bottom, 4);
    EXPECT_EQ(U64("GetParent", bad), 0u);
    EXPECT_EQ(call<uint32_t>("GetWindowThreadProcessId", bad, static_cast<uint32_t*>(nullptr)), 0u);
    // Filled to the end without a closing zero, so that even the storing of an empty string would
    // show in the first character.
    char name[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(I32("GetClassNameA", bad, static_cast<char*>(name), 4), 0);
    EXPECT_EQ(name[0], 'x');
    // Null buffers cross as null and are refused there.
    const uint64_t desktop = U64("GetDesktopWindow");
    EXPECT_NE(desktop, 0u);
    EXPECT_EQ(I32("GetMessageA", static_cast<void*>(nullptr), uint64_t(0), 0u, 0u), -1);
    EXPECT_EQ(I32("GetCursorPos", static_cast<void*>(nullptr)), 0);
    // A monitor record whose size field is 0 or larger than any record.
    uint8_t monitor[40] = {};
    // A point travels in one 64-bit value, with x in the low half and y in the high half: this is
    // 10, 20.
    const uint64_t primary = U64("MonitorFromPoint", (uint64_t(20) << 32) | 10u, 0u);
    ASSERT_NE(primary, 0u);
    EXPECT_EQ(I32("GetMonitorInfoA", primary, static_cast<void*>(monitor)), 0);
    uint32_t size = 0x10000;
    // The size field is the first 4 bytes of the record, and the caller has to set it before the
    // call.
    std::memcpy(monitor, &size, 4);
    EXPECT_EQ(I32("GetMonitorInfoA", primary, static_cast<void*>(monitor)), 0) << "never read past the record";
    // The size of a plain monitor record: the size field, two rectangles of 16 bytes and 4 bytes
    // of flags.
    size = 40;
    std::memcpy(monitor, &size, 4);
    EXPECT_EQ(I32("GetMonitorInfoA", primary, static_cast<void*>(monitor)), 1);
    int32_t screen[4];
    // The monitor's rectangle follows the size field directly. The primary monitor starts at 0, so
    // its right edge equals the screen width.
    std::memcpy(screen, monitor + 4, 16);
    EXPECT_EQ(screen[2], I32("GetSystemMetrics", 0));
    // With y at -5 the point lies above the primary monitor, so no monitor contains it.
    EXPECT_EQ(U64("MonitorFromPoint", (uint64_t(uint32_t(-5)) << 32) | 10u, 0u), 0u) << "MONITOR_DEFAULTTONULL";
    // A module handle of the kernel DLL loads nothing and asks nobody.
    win32::clearWindowSystemLog();
    EXPECT_EQ(U64("LoadCursorA", kDllInstance, reinterpret_cast<const char*>(32512)), 0u);
    EXPECT_TRUE(win32::windowSystemLog().empty());
    // The 32512 is a resource number passed in the pointer argument. The log line below shows that
    // it crossed as a number and was not read as a string.
    EXPECT_NE(U64("LoadCursorA", uint64_t(0), reinterpret_cast<const char*>(32512)), 0u);
    EXPECT_EQ(logOf({"LoadCursorA"}), (std::vector<std::string>{"LoadCursorA 0x0 32512"}));
    // The timeout is infinite, so the call has to be refused before any waiting starts.
    EXPECT_EQ(call<uint32_t>("MsgWaitForMultipleObjects", 2u, static_cast<const uint64_t*>(nullptr), 0, ~0u, 0xFFu),
              0xFFFFFFFFu);
    EXPECT_EQ(call<uint32_t>("MsgWaitForMultipleObjects", 1u, static_cast<const uint64_t*>(nullptr), 0, ~0u, 0xFFu),
              0xFFFFFFFFu)
        << "no handle array to wait on";
  });
}

TEST_F(W32User32, MessageBoxesAreAnsweredByTheSettingAndPointsArePacked) {
  // Set before the task starts, because the boxes are answered without a user.
  win32::setMessageBoxAnswer(6);  // IDYES
  onKernelTask([&] {
    EXPECT_EQ(I32("MessageBoxA", uint64_t(0), "Go on?", "Orvane", 4u), 6);
    EXPECT_EQ(I32("MessageBoxW", uint64_t(0), u"Wide", static_cast<const char16_t*>(nullptr), 0u), 6);
    // The result does not matter here. The log line checked at the end shows how the packed point
    // was split, x before y.
    U64("WindowFromPoint", (uint64_t(20) << 32) | 10u);
    uint64_t message = call<uint32_t>("RegisterWindowMessageA", "orvane.ping");
    // Registered messages are numbered from 0xC000 up, apart from the WM_USER range.
    EXPECT_GE(message, 0xC000u);
    EXPECT_EQ(call<uint32_t>("RegisterWindowMessageW", u"ORVANE.PING"), message) << "names without case";
    EXPECT_EQ(call<uint32_t>("RegisterWindowMessageA", static_cast<const char*>(nullptr)), 0u);
    Rect r{0, 0, 10, 10};
    EXPECT_EQ(I32("OffsetRect", static_cast<void*>(&r), 5, -5), 1);
    EXPECT_EQ(r.left, 5);
    EXPECT_EQ(r.top, -5);
    Rect a{0, 0, 10, 10}, b{0, 0, 10, 4}, out{};
    // The strip b spans the full width of a, so removing it leaves one rectangle, 0, 4, 10, 10. A
    // strip that is narrower than a would not cut anything off.
    EXPECT_EQ(I32("SubtractRect", static_cast<void*>(&out), static_cast<const void*>(&a), static_cast<const void*>(&b)),
              1);
    EXPECT_EQ(out.top, 4);
    EXPECT_EQ(a.top, 0) << "the sources are never written";
  });
  // The null caption of the wide box is logged as an empty text.
  EXPECT_EQ(logOf({"MessageBoxA", "MessageBoxW", "WindowFromPoint"}),
            (std::vector<std::string>{"MessageBoxA 0x0 'Go on?' 'Orvane' 0x4", "MessageBoxW 0x0 'Wide' '' 0x0",
                                      "WindowFromPoint 10 20"}));
}

// DefWindowProc carries the records of the window-position messages both
// ways; the toolbar messages make their records readable for the application.
TEST_F(W32User32, RecordsOfParticularMessagesCross) {
  onKernelTask([&] {
    // Five points of two integers each. Entries 2 and 3 are the second point, the maximum size.
    int32_t minMax[10] = {};
    EXPECT_EQ(U64("DefWindowProcA", uint64_t(0x20010), WM_GETMINMAXINFO, uint64_t(0), address(minMax)), 0u);
    EXPECT_EQ(minMax[2], I32("GetSystemMetrics", 0)) << "ptMaxSize written back into kernel memory";

    struct Button {
      int32_t bitmap, command;
      uint8_t state, style, reserved[6];
      uint64_t data, string;
    };
    // Two integers make 8 bytes, state, style and the reserved bytes another 8, and data and
    // string 16. The toolbar calls below give 32 as the size of one record.
    static_assert(sizeof(Button) == 32);
    char open[] = "Open";
    Button button{0, 100, 4, 0, {}, 0, address(open)};
    const uint64_t toolbar = U64("CreateWindowExA", 0u, "ToolbarWindow32", static_cast<const char*>(nullptr), 0u, 0,
                                 0, 0, 0, uint64_t(0), uint64_t(0), uint64_t(0), uint64_t(0));
    ASSERT_NE(toolbar, 0u);
    EXPECT_EQ(U64("SendMessageA", toolbar, 0x414u, uint64_t(1), address(&button)), 1u);
    EXPECT_EQ(button.string, address(open)) << "the kernel DLL's record is never changed";
    // The string field has three forms: an address, a small number that is an index, and 0 for
    // none. The log shows them as 'Open', #7 and (null), so only the first may be followed as a
    // pointer.
    button.string = 7;
    U64("SendMessageA", toolbar, 0x414u, uint64_t(1), address(&button));
    button.string = 0;
    U64("SendMessageA", toolbar, 0x414u, uint64_t(1), address(&button));
    // Starting at -1 proves that the values checked below were written back by the call.
    Rect item{-1, -1, -1, -1};
    EXPECT_EQ(U64("SendMessageA", toolbar, 0x41Du, uint64_t(2), address(&item)), 1u);
    EXPECT_EQ(item.left, 48);
    EXPECT_EQ(item.bottom, 22);

    using CreateToolbar = uint64_t(MS*)(uint64_t, uint32_t, uint32_t, int32_t, uint64_t, uint64_t, void*, int32_t,
                                        int32_t, int32_t, int32_t, int32_t, uint32_t);
    // The call template looks only in user32.dll, so this export is fetched and typed by hand. The
    // type has to list all thirteen parameters at their true widths.
    auto createToolbarEx = reinterpret_cast<CreateToolbar>(exportOf("comctl32.dll", "CreateToolbarEx"));
    button.string = address(open);
    EXPECT_NE(createToolbarEx(0, 0, 1, 1, 0, 0, &button, 1, 0, 0, 0, 0, 32), 0u);
    EXPECT_EQ(button.string, address(open)) << "the caller's own string address comes back";
    button.string = 5;
    EXPECT_NE(createToolbarEx(0, 0, 1, 1, 0, 0, &button, 1, 0, 0, 0, 0, 32), 0u);
    EXPECT_EQ(button.string, 5u);
    using Track = uint64_t(MS*)(void*);
    EXPECT_EQ(reinterpret_cast<Track>(exportOf("comctl32.dll", "_TrackMouseEvent"))(nullptr), 0u);
  });
  // The first three lines come from the messages sent directly, the last two from the two toolbars
  // made by CreateToolbarEx.
  EXPECT_EQ(logOf({"toolbar"}), (std::vector<std::string>{"toolbar button 'Open'", "toolbar button #7",
                                                          "toolbar button (null)", "toolbar button 'Open'",
                                                          "toolbar button #5"}));
}

// The window manager's own rules, on the records a kernel DLL's calls make.
TEST_F(W32User32, TheWindowManagerFindsAddsAndRemovesAsItsRulesSay) {
  onKernelTask([&] {
    QXC::W32WindowMgr* manager = QXC::W32WindowMgr::current();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager, QXC::W32WindowMgr::current()) << "one per process";
    char name[] = "Rules";
    WndClass wc{};
    wc.lpfnWndProc = address(reinterpret_cast<void*>(&kernelProc));
    wc.cbWndExtra = 8;
    wc.hInstance = kDllInstance;
    wc.lpszClassName = address(name);
    const uint16_t atom = call<uint16_t>("RegisterClassA", static_cast<const void*>(&wc));
    ASSERT_NE(atom, 0);
    // Instance 0 finds the class whatever instance registered it; a nonzero instance has to match.
    EXPECT_NE(manager->findClassA(0, atom), nullptr);
    EXPECT_EQ(manager->findClassA(kDllInstance + 1, atom), nullptr) << "another instance";
    EXPECT_NE(manager->findClassA(kDllInstance, atom), nullptr);
    EXPECT_EQ(manager->findClassW(0, atom), nullptr) << "the wide registry is apart";

    // Records for made-up handles: the table keeps them in order.
    EXPECT_EQ(manager->_addWindowA(address(name), 0, 0x111), 0x111u);
    // The class may be given by atom as well as by the address of its name.
    EXPECT_EQ(manager->_addWindowA(atom, 0x111, 0x222), 0x222u);
    EXPECT_EQ(manager->_addWindowA(address(name), 0, 0x333), 0x333u);
    // An unknown class gives 0 and adds no record, which the count of 3 below confirms.
    EXPECT_EQ(manager->_addWindowA(address("Unregistered"), 0, 0x444), 0u);
    uint64_t old = 0;
    // The first argument picks the ANSI table and the 8 is the width of the value in bytes. At
    // index 0 it fills the 8 extra bytes exactly.
    EXPECT_TRUE(manager->setWindowLong(false, 0x333, 0, 8, 0xABCDEF, &old));
    EXPECT_TRUE(manager->setWindowLong(false, 0x222, GWLP_USERDATA, 8, 9, &old));
    // The parent 0x999 is ignored, as the record already exists; the lookup below still finds
    // 0x111.
    EXPECT_EQ(manager->_addWindowA(address(name), 0x999, 0x222), 0x222u) << "present: unchanged";
    uint64_t parent = 0;
    EXPECT_TRUE(manager->findKnownWindow(0x222, &parent, nullptr));
    EXPECT_EQ(parent, 0x111u);
    EXPECT_EQ(manager->windowsA.count, 3);
    // The middle record is removed on purpose, so that a later one has to move to close the gap.
    EXPECT_TRUE(manager->_removeWindowEntry(0x222));
    EXPECT_FALSE(manager->_removeWindowEntry(0x222));
    ASSERT_EQ(manager->windowsA.count, 2);
    // Copied out: the records are packed.
    const uint64_t first = manager->windowsA.storage[0].hwnd;
    const uint64_t second = manager->windowsA.storage[1].hwnd;
    EXPECT_EQ(first, 0x111u);
    // Moved from the third place to the second, so an index or pointer into the storage does not
    // stay valid across a removal.
    EXPECT_EQ(second, 0x333u);
    uint64_t value = 0;
    EXPECT_TRUE(manager->getWindowLong(false, 0x333, 0, 8, &value));
    EXPECT_EQ(value, 0xABCDEFu) << "the extra bytes moved with their record";

    // An application address passes unchanged where no thunk is asked for;
    // a kernel procedure gets one thunk however often it is asked.
    const size_t thunks = manager->windowProcs.size();
    // Registering the class already made the thunk for this procedure, so asking for it again must
    // not add one.
    const uint64_t thunk = manager->userWindowProc(wc.lpfnWndProc, false);
    EXPECT_EQ(manager->userWindowProc(wc.lpfnWndProc, true), thunk);
    EXPECT_EQ(manager->windowProcs.size(), thunks);
    const uint64_t applicationAddress = 0x1000;

    EXPECT_EQ(manager->userWindowProc(applicationAddress, false), applicationAddress);
    EXPECT_EQ(manager->windowProcs.size(), thunks);

    // Erasing a class takes the records of its windows along, which would
    // otherwise refer to the erased record.
    manager->unregisterClassA(atom);
    EXPECT_EQ(manager->findClassA(0, atom), nullptr);
    // The records 0x111 and 0x333 were the last two, and both belonged to the erased class.
    EXPECT_EQ(manager->windowsA.count, 0);
    EXPECT_FALSE(manager->getWindowLong(false, 0x333, 0, 8, &value));

    // A name longer than the converted buffer removes no wide twin and
    // overruns nothing.
    std::string longName(600, 'n');
    manager->unregisterClassA(address(longName.c_str()));
    manager->addKernelBits(0x5000, 0x9000);
    // Only the exact key is found; its neighbour 0x5001 gives 0.
    EXPECT_EQ(manager->findKernelBits(0x5000), 0x9000u);
    EXPECT_EQ(manager->findKernelBits(0x5001), 0u);
  });
}

// wsprintf stores at most 1023 characters and a zero, whatever the format
// produces, and counts all it produced; a format longer than the stack's
// rewrite buffer is rewritten in a block of its own.
TEST_F(W32User32, FormattingNeverWritesPastItsLimit) {
  using Format = int32_t(MS*)(char*, const char*, ...);
  using FormatW = int32_t(MS*)(char16_t*, const char16_t*, ...);
  // Runs without onKernelTask, because formatting and case conversion need no connection to the
  // application.
  auto wsprintfA = reinterpret_cast<Format>(exportOf("user32.dll", "wsprintfA"));
  auto wsprintfW = reinterpret_cast<FormatW>(exportOf("user32.dll", "wsprintfW"));
  // Longer than the limit and filled with a marker, so that a write past the end shows.
  std::vector<char> out(1100, '#');
  std::string longFormat(3000, 'f');
  EXPECT_EQ(wsprintfA(out.data(), longFormat.c_str()), 3000);
  // Index 1022 is the last of the 1023 stored characters, 1023 holds the zero, and 1024 must still
  // be the marker. The result 3000 counts what the format produced, not what was stored.
  EXPECT_EQ(out[1022], 'f');
  EXPECT_EQ(out[1023], 0);
  EXPECT_EQ(out[1024], '#');
  std::vector<char16_t> wide(1100, u'#');
  std::u16string wideFormat(1500, u'w');
  EXPECT_EQ(wsprintfW(wide.data(), wideFormat.c_str()), 1500);
  EXPECT_EQ(wide[1023], 0);
  EXPECT_EQ(wide[1024], u'#');
  char small[16];
  EXPECT_EQ(wsprintfA(small, "%d-%s", 7, "ab"), 4);
  EXPECT_STREQ(small, "7-ab");
  EXPECT_EQ(wsprintfA(nullptr, "%d", 5), 1) << "a null buffer is only measured";

  using Upper = uint32_t(MS*)(char*, uint32_t);
  auto upper = reinterpret_cast<Upper>(exportOf("user32.dll", "CharUpperBuffA"));
  // The length rules, not the zero in the middle, so q is still converted. The characters '{' and
  // '`' sit just outside a to z in ASCII, and the last one also lies beyond the 5 characters
  // passed.
  char text[] = {'a', 'z', 0, 'q', '{', '`'};
  EXPECT_EQ(upper(text, 5), 5u);
  // The explicit length 6 is needed because a string built from a plain pointer would stop at the
  // zero inside.
  EXPECT_EQ(std::string(text, 6), std::string("AZ\0Q{`", 6));
  EXPECT_EQ(upper(nullptr, 3), 3u);
}

}  // namespace
}  // namespace orvane_test
