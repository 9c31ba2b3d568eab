#include "veloraconfigurator.h"

#include "configfile.h"
#include "networkadapterselectorpage.h"
#include "simplepages.h"

// The images live in the wizard's static library, whose resources are not
// registered by themselves.
static void registerResources() { Q_INIT_RESOURCE(wizard); }

VeloraConfigurator::VeloraConfigurator(QWidget* parent) : QWizard(parent) {
  registerResources();
  setWizardStyle(QWizard::ModernStyle);
  setPage(kIntroduction, new IntroductionPage(this));
  setPage(kAdapterSelector, new NetworkAdapterSelectorPage(this));
  setPage(kConclusion, new ConclusionPage(this));
  setStartId(kIntroduction);
}

void VeloraConfigurator::accept() {
  const QStringList singleLinks = field("SingleLink").toStringList();
  const QStringList dualLinks = field("DualLink").toStringList();
  // A failed write leaves the old file; the wizard closes either way.
  writeConfigFile(configFilePath(), configContent(singleLinks, dualLinks));
  QWizard::accept();
}
