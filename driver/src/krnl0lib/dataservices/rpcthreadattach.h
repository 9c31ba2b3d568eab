// What a new RPC connection asks of the kernel DLLs above: a new server
// thread of the application is a new thread for every kernel DLL of the
// process whose process attach has run, which gets its thread attach on
// the task that connected. The kernel-DLL layer implements it; the
// composition root installs it.
#pragma once

namespace QXC {

class Process;

class RpcThreadAttach {
 public:
  virtual ~RpcThreadAttach() = default;
  // On the task that made the new connection, for its process.
  virtual void attachNewThread(Process* process) = 0;
};

void _installRpcThreadAttach(RpcThreadAttach* attach);
RpcThreadAttach* _rpcThreadAttach();

}  // namespace QXC
