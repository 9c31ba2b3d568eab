// The first and the last page of the wizard.
#pragma once

#include <QWizardPage>

class IntroductionPage : public QWizardPage {
  Q_OBJECT
 public:
  explicit IntroductionPage(QWidget* parent = nullptr);
  int nextId() const override { return 1; }
};

class ConclusionPage : public QWizardPage {
  Q_OBJECT
 public:
  explicit ConclusionPage(QWidget* parent = nullptr);
};
