// VeloraConfigurator: the setup wizard for the real-time driver's adapters.
#include "veloraconfigurator.h"

#include <QApplication>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  VeloraConfigurator wizard;
  wizard.show();
  return application.exec();
}
