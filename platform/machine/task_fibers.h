// ThreadSanitizer build only: the fibers that stand for the stacks a
// dedicated CPU's thread switches between. The sanitizer keeps one shadow
// call stack per fiber, so every task with a stack of its own has one, and a
// switch between tasks switches fibers at the point where the calls on both
// sides balance.
#pragma once

#if defined(__SANITIZE_THREAD__)

namespace machine {

void* createTaskFiber();
void destroyTaskFiber(void* fiber);
// The fiber of the code that the calling thread runs outside its signal
// handlers (the interrupted task's, inside a handler).
void* runningTaskFiber();
// Goes on in fiber: at once in ordinary code; inside a signal handler once
// the outermost handler returns (into the context a task switch loaded).
// Called only where the calls made since the switched-away context was last
// entered have all returned.
void switchTaskFiber(void* fiber);

}  // namespace machine

#endif
