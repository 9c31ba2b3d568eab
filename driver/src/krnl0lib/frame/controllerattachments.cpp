#include "krnl0lib/frame/controllerattachments.h"

namespace QXC {

namespace {
// Set and cleared while the Kernel creates and deletes its services.
ControllerAttachments* installedAttachments = nullptr;
}  // namespace

void _installControllerAttachments(ControllerAttachments* attachments) { installedAttachments = attachments; }

void _uninstallControllerAttachments(ControllerAttachments* attachments) {
  if (installedAttachments == attachments) installedAttachments = nullptr;
}

void _removeControllerAttachments(KrnlObject* controller) {
  if (ControllerAttachments* attachments = installedAttachments) attachments->removeAttachments(controller);
}

}  // namespace QXC
