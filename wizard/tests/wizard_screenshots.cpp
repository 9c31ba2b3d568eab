// The wizard's window on the simulated PC of the tests, one picture per page:
// wizard_screenshots <folder> saves introduction.png, adapters.png (after the
// search, with one single and one dual link formed) and conclusion.png.
#include "networkadapterselectorpage.h"
#include "veloraconfigurator.h"
#include "wizard_machine.h"

#include <QApplication>
#include <QDir>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Runs an event loop for the given time instead of sleeping, so that painting and the end of the
// search can be delivered meanwhile.
void settle(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

bool save(QWidget& window, const QDir& folder, const char* name) {
  settle(200);
  const QString path = folder.filePath(name);
  const bool saved = window.grab().save(path);
  std::printf("%s %s\n", saved ? "saved" : "could not save", path.toLocal8Bit().constData());
  return saved;
}

// Select adds to the current selection, so clearing first leaves exactly the given rows chosen.
void select(QListView* list, const QList<int>& rows) {
  list->clearSelection();
  for (int row : rows) list->selectionModel()->select(list->model()->index(row, 0), QItemSelectionModel::Select);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: wizard_screenshots <folder>\n");
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.exists() && !QDir().mkpath(folder.path())) return 1;
  // The configuration file goes into a sandbox of this run.
  const std::string sandbox = "/tmp/wizard-screenshots-" + std::to_string(getpid());
  setenv("ORVANE_SANDBOX_ROOT", sandbox.c_str(), 1);
  QDir().mkpath(QString::fromStdString(sandbox + "/Users/Public/Documents/Lumetra/Drevo2"));
  bool ok = true;
  {
    // Leaving this scope destroys the wizard before the machine, and both before the sandbox
    // folder is removed.
    WizardMachine machine;
    if (!machine.failure().empty()) {
      std::fprintf(stderr, "%s\n", machine.failure().c_str());
      return 1;
    }
    VeloraConfigurator wizard;
    wizard.resize(640, 720);
    wizard.show();
    // A failed picture clears ok but does not stop the later ones from being taken.
    ok &= save(wizard, folder, "introduction.png");
    wizard.next();
    auto* page = qobject_cast<NetworkAdapterSelectorPage*>(wizard.page(VeloraConfigurator::kAdapterSelector));
    // Waits at most 600 times 50 ms, about 30 seconds, and then goes on even if the search still
    // runs.
    for (int i = 0; i < 600 && page->searchRunning(); ++i) settle(50);
    Ui::NetworkAdapterSelectorPage& form = page->form();
    if (form.availableAdaptersList->model()->rowCount() == 3) {
      // Row 2 is taken first, so that rows 0 and 1 keep their numbers for the dual link.
      select(form.availableAdaptersList, {2});
      form.createSingleLink->click();
      select(form.availableAdaptersList, {0, 1});
      form.createDualLink->click();
    }
    ok &= save(wizard, folder, "adapters.png");
    wizard.next();
    ok &= save(wizard, folder, "conclusion.png");
    // Closes the wizard without finishing it, then waits for the pool's tasks so that none still
    // runs when the machine is destroyed.
    wizard.reject();
    QThreadPool::globalInstance()->waitForDone();
  }
  QDir(QString::fromStdString(sandbox)).removeRecursively();
  return ok ? 0 : 1;
}
