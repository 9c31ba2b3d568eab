/*
 * Fills the first and last wizard pages with fixed titles and text; all the work happens in the
 * constructors, and neither page takes input or keeps state.
 */
#include "simplepages.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

IntroductionPage::IntroductionPage(QWidget* parent) : QWizardPage(parent) {
  setTitle(tr("Introduction"));
  setSubTitle("This wizard will register the selected network adapter(s) in the Velora device list, as it is "
              "necessary for the Velora discovery process.");
  // The ":/" path resolves only after VeloraConfigurator has registered the resources, which it
  // does before creating the pages; otherwise the pixmap is null.
  setPixmap(QWizard::LogoPixmap, QPixmap(":/lumetra.png"));
  QLabel* label = new QLabel(
      QString("Please follow the wizard only if Velora producer is to be used subsequently.") +
      "\n\nOr it can be skipped/cancelled now and started later separately from Drevo and Windows startmenu if "
      "necessary." +
      "\n\nBy using this wizard, please switch on the device(camera) and connect it with network adapters." +
      "\n\nIf network adapters of Velora were changed, please reset the adapter driver and rerun this wizard.");
  label->setWordWrap(true);
  QVBoxLayout* layout = new QVBoxLayout;
  layout->addWidget(label);
  // Gives the page ownership of the layout and makes it the parent of the label.
  setLayout(layout);
}

ConclusionPage::ConclusionPage(QWidget* parent) : QWizardPage(parent) {
  setTitle(tr("Setup Complete"));
  setSubTitle("The Velora configuration is completed.");
  setPixmap(QWizard::LogoPixmap, QPixmap(":/lumetra.png"));
}
