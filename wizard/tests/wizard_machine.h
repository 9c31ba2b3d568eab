// A simulated PC for the wizard, brought up in the wizard's own process as
// the producer's tests do: three Intel adapters given to the real-time
// driver (an I210 and two I350 ports, so single and dual links can be
// formed) and one adapter that Windows keeps. The process has no file agent
// yet, so a stand-in answers the agent's requests for gevVelora_kernel.dll.
#pragma once

#include <QStringList>

#include <memory>
#include <string>

// The driver lists every network function, also the one Windows keeps. The
// library has no device texts, so the page shows the driver's device name;
// Windows reports its adapter under the same text, as it would under the
// friendly name that device information gives there.
inline constexpr char16_t kWindowsAdapterName[] = u"PCI\\VEN_8086&DEV_10D3&SUBSYS_00000000&REV_00\\#01";

class WizardMachine {
 public:
  // Windows reports its own adapter under windowsAdapterText.
  explicit WizardMachine(const std::u16string& windowsAdapterText = kWindowsAdapterName);
  ~WizardMachine();
  // Empty when the machine runs, else what failed.
  const std::string& failure() const { return failure_; }
  // What QX_enumDevicesEx lists for network devices on PCI.
  QStringList driverAdapterNames();
  // Those the driver was given (without the one Windows keeps).
  QStringList realTimeAdapterNames();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::string failure_;
};

// Gives the calling process the stand-in file agent (the producer's system
// module needs it as the wizard's backend does).
void joinFileAgent();
