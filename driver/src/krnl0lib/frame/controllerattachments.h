// Objects that a service above the frame attaches to a controller object (an
// adapter's or a USB host controller's camera interface, with its cameras).
// They go first when the controller's handle is closed. The camera service
// installs itself here while it exists, so the frame and the network stack
// that close controllers never name it.
#pragma once

namespace QXC {

class KrnlObject;

class ControllerAttachments {
 public:
  // Drops, closes and terminates what is attached to controller.
  virtual void removeAttachments(KrnlObject* controller) = 0;

 protected:
  ~ControllerAttachments() = default;
};

// Installs attachments (the one that is installed is replaced); uninstalling
// succeeds only for the one that is installed.
void _installControllerAttachments(ControllerAttachments* attachments);
void _uninstallControllerAttachments(ControllerAttachments* attachments);

// removeAttachments of the installed one; nothing when there is none.
void _removeControllerAttachments(KrnlObject* controller);

}  // namespace QXC
