// The remote-procedure-call service: the entry points through which the
// application side of a process enables and disables RPC, reports an ended
// server thread, has kernel blocks of its outstanding requests filled and
// read, and has the data that Windows hands its callback thunks copied for
// the kernel.
#pragma once

#include "krnl0lib/frame/kernel.h"

namespace QXC {

struct QXCallBlock;

class RpcSvc final : public Service, public _SingleInstance<RpcSvc> {
 public:
  RpcSvc();
  ~RpcSvc() override = default;
  const char* getName() const override { return "RpcSvc"; }

  static int _enableProcess(QXCallBlock* block);
  static int _disableProcess(QXCallBlock* block);
  static int _abandonThreadEntry(QXCallBlock* block);
  static int _fillKernelBuffer(QXCallBlock* block);
  static int _copyToApplication(QXCallBlock* block);
  static int _copyCallbackArgs(QXCallBlock* block);
  static int _releaseCallbackArgs(QXCallBlock* block);
  static int _notImplemented(QXCallBlock* block);
};

}  // namespace QXC
