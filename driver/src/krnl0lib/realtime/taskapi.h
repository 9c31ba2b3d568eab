// The task API: the QX_ functions through which applications and kernel DLLs
// create and control real-time tasks, and the per-context settings (target
// processor, stack size, owner process) that new tasks take from the context
// that creates them.
#pragma once

#include "krnl0lib/frame/kernel.h"

#include <cstdint>

namespace QXC {

class KrnlObject;
class Process;
class RealTimeDispatcher;
class Task;

// The target processor that stands for the hardware layer's default
// real-time CPU.
constexpr int32_t kDefaultRealTimeCpu = 0x40000000;
constexpr int32_t kDefaultTaskStackSize = 0x10000;

// Task creation flags.
constexpr int32_t kTaskCreateDormant = 0x10;
constexpr int32_t kTaskFromKernelDllFirstAddress = 0x80;
constexpr int32_t kTaskKernelDll64On32 = 0x800;
constexpr int32_t kTaskCallerStackSize = 0x4000;
// QX_setTargetProcessor: select the default real-time CPU whatever the number.
constexpr int32_t kTargetDefaultFlag = 0x800000;
// QX_getCurrentProcessor: answer the number of CPUs.
constexpr int32_t kCurrentProcessorCount = 0x40;

// ---- per-context task settings ----------------------------------------------------
// At task level they are the calling task's own; from a Windows thread they
// are kept per thread id (and copied into the thread's proxy task); anywhere
// else the defaults hold.
int32_t _getTargetProcessor();
int32_t _getTaskStackSize();
Process* _getTaskProcess();
// The dispatcher of a target processor: kDefaultRealTimeCpu is the default
// real-time CPU, a negative number counts from the end of the CPU table;
// null when that CPU runs no dispatcher.
RealTimeDispatcher* _getTargetDispatcher(int32_t processor);
// Resolves, checks (booting a dedicated CPU not yet running) and stores the
// caller's target processor; 0 or a reported code.
int32_t _setTargetProcessor(int32_t processor);
int32_t _setTaskStackSize(int32_t size);
// Enters the owner process of the tasks that a Windows thread creates.
void _setThreadTaskProcess(uint64_t threadId, Process* process);
// Forgets every per-thread setting (driver unload).
void _clearTaskSettings();
// Makes the calling Windows thread create tasks as task would: on its target
// processor (the default one by the inventory's index) and with its stack
// size. The action thread does so for each action a task waits for.
void _adoptTaskSettings(const Task* task);

// The dedicated CPUs that QX_setTargetProcessor may boot: the task
// service's limit.
int32_t _maxDedicatedCpus();

// The effective priority of the calling task; 0 outside task level.
int32_t _currentTaskPriority();

// What the creation of a task from a kernel-DLL function asks of the loaded
// DLL object and of the memory object of its arguments. The kernel-DLL
// loader and the shared-memory service set them; while they are null no
// function can be found.
struct KernelTaskLinks {
  // 0 and *function when the DLL exports name, else a result code.
  int32_t (*getFunction)(KrnlObject* kernelDll, const char* name, void** function) = nullptr;
  // The DLL object's flags word.
  uint32_t (*dllFlags)(KrnlObject* kernelDll) = nullptr;
  // The machine field of the loaded image's PE header.
  uint16_t (*imageMachine)(KrnlObject* kernelDll) = nullptr;
  // The memory object's first (true) or second address.
  void* (*argumentAddress)(KrnlObject* memory, bool first) = nullptr;
};
extern KernelTaskLinks _kernelTaskLinks;

}  // namespace QXC
