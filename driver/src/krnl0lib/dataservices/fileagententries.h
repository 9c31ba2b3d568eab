// The four entries of the classic dispatch table through which an
// application's file agent registers itself and makes the kernel file
// objects that stand for its open files. They run on the agent's thread.
#pragma once

#include <cstdint>

namespace QXC {

struct QXCallBlock;

constexpr int32_t kFileAgentSlotCreateMemFile = 12;
constexpr int32_t kFileAgentSlotRegister = 40;
constexpr int32_t kFileAgentSlotCreateWinFile = 79;
constexpr int32_t kFileAgentSlotUnregister = 120;

void _installFileAgentEntries();

int _registerAgent(QXCallBlock* block);
int _unregisterAgent(QXCallBlock* block);
int _createMemFile(QXCallBlock* block);
int _createWinFile(QXCallBlock* block);

}  // namespace QXC
