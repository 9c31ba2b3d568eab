// The wizard window: introduction, adapter selection, conclusion. Finish
// writes the adapter configuration file.
#pragma once

#include <QWizard>

class VeloraConfigurator : public QWizard {
  Q_OBJECT
 public:
  enum PageId { kIntroduction = 0, kAdapterSelector = 1, kConclusion = 2 };
  explicit VeloraConfigurator(QWidget* parent = nullptr);
  void accept() override;
};
