// The wizard driven as a user drives it, on a simulated PC with three Intel
// adapters given to the real-time driver (an I210 and the two ports' worth
// of I350s) and one that Windows keeps. Finishing writes the configuration
// file, which the producer's system module then reads back.
#include "configfile.h"
#include "networkadapterselectorpage.h"
#include "producer_interfaces.h"
#include "veloraconfigurator.h"

#include "wizard_machine.h"

#include <QAbstractButton>
#include <QtTest/QtTest>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class WizardTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init();
  void cleanup();
  void theUserFormsLinksAndTheProducerPublishesThem();
  void anExistingFileIsShownAsItsLinks();
  void anAdapterWindowsUsesIsHidden();
  void anUnreadableFileIsReportedOnThePage();
  void noAdapterInformationWithoutDriverAndConfiguration();

 private:
  void bringUp(const std::u16string& windowsAdapterText = kWindowsAdapterName);
  VeloraConfigurator* startAtSelector();
  bool waitForTheSearch();
  NetworkAdapterSelectorPage* selector() const {
    return qobject_cast<NetworkAdapterSelectorPage*>(wizard_->page(VeloraConfigurator::kAdapterSelector));
  }
  QStringList rows(QListView* list) const;
  QStandardItemModel* availableModel() const {
    return qobject_cast<QStandardItemModel*>(selector()->form().availableAdaptersList->model());
  }
  // A point inside the link-state circle, away from its shade, shows its fill.
  static QColor iconFill(QStandardItemModel* model, int row) {
    return QColor(model->item(row)->icon().pixmap(32).toImage().pixel(10, 10));
  }
  void selectRows(QListView* list, const QList<int>& rowsToSelect);
  QStringList realTimeAdapterNames() { return machine_->realTimeAdapterNames(); }
  void writeConfig(const std::string& content);
  std::string configHostPath() const { return hostPathOfWindowsPath(configReadPath()).toStdString(); }

  std::filesystem::path root_;
  std::unique_ptr<WizardMachine> machine_;
  std::unique_ptr<VeloraConfigurator> wizard_;
};

void WizardTest::init() {
  root_ = std::filesystem::temp_directory_path() / ("wizard-test-" + std::to_string(getpid()));
  setenv("ORVANE_SANDBOX_ROOT", root_.c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(configHostPath()).parent_path());
}

void WizardTest::bringUp(const std::u16string& windowsAdapterText) {
  machine_ = std::make_unique<WizardMachine>(windowsAdapterText);
  QVERIFY2(machine_->failure().empty(), machine_->failure().c_str());
}

void WizardTest::cleanup() {
  if (wizard_) {
    wizard_->reject();
    QThreadPool::globalInstance()->waitForDone();
    wizard_.reset();
  }
  machine_.reset();
  unsetenv("ORVANE_SANDBOX_ROOT");
  std::filesystem::remove_all(root_);
}

VeloraConfigurator* WizardTest::startAtSelector() {
  wizard_ = std::make_unique<VeloraConfigurator>();
  wizard_->show();
  if (wizard_->currentId() != VeloraConfigurator::kIntroduction) return nullptr;
  wizard_->next();
  if (wizard_->currentId() != VeloraConfigurator::kAdapterSelector) return nullptr;
  return waitForTheSearch() ? wizard_.get() : nullptr;
}

bool WizardTest::waitForTheSearch() {
  // The search runs on the thread pool; its end reaches the page as an event.
  for (int i = 0; i < 6000 && (selector()->searchRunning() || selector()->form().loading_frame->isVisible()); ++i)
    QTest::qWait(10);
  return !selector()->searchRunning();
}

QStringList WizardTest::rows(QListView* list) const {
  QStringList texts;
  for (int row = 0; row < list->model()->rowCount(); ++row) texts.append(list->model()->index(row, 0).data().toString());
  return texts;
}

void WizardTest::selectRows(QListView* list, const QList<int>& rowsToSelect) {
  list->clearSelection();
  for (int row : rowsToSelect) {
    const QRect rect = list->visualRect(list->model()->index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
  }
}

void WizardTest::writeConfig(const std::string& content) {
  std::ofstream out(configHostPath(), std::ios::binary);
  out << content;
}

void WizardTest::theUserFormsLinksAndTheProducerPublishesThem() {
  bringUp();
  // The two I350 ports first, then the I210.
  const QStringList names = realTimeAdapterNames();
  QCOMPARE(names.size(), 3);
  QVERIFY(startAtSelector() != nullptr);
  Ui::NetworkAdapterSelectorPage& form = selector()->form();
  QCOMPARE(rows(form.availableAdaptersList), names);
  QVERIFY(rows(form.singleLinkList).isEmpty());
  QVERIFY(!form.createSingleLink->isEnabled());

  // The I210 into a single link, back, and in again.
  selectRows(form.availableAdaptersList, {2});
  QVERIFY(form.createSingleLink->isEnabled());
  QVERIFY(!form.createDualLink->isEnabled());
  QTest::mouseClick(form.createSingleLink, Qt::LeftButton);
  QCOMPARE(rows(form.singleLinkList), QStringList{names[2]});
  selectRows(form.singleLinkList, {0});
  QVERIFY(form.removeSingleLink->isEnabled());
  QTest::mouseClick(form.removeSingleLink, Qt::LeftButton);
  QVERIFY(rows(form.singleLinkList).isEmpty());
  QCOMPARE(rows(form.availableAdaptersList), names);
  selectRows(form.availableAdaptersList, {2});
  QTest::mouseClick(form.createSingleLink, Qt::LeftButton);

  // The I350 ports into a dual link, back, and in again.
  selectRows(form.availableAdaptersList, {0, 1});
  QVERIFY(form.createDualLink->isEnabled());
  QTest::mouseClick(form.createDualLink, Qt::LeftButton);
  QCOMPARE(rows(form.dualLinkList), QStringList{names[0] + " + " + names[1]});
  QVERIFY(rows(form.availableAdaptersList).isEmpty());
  QTest::mouseClick(form.clearDualLink, Qt::LeftButton);
  QVERIFY(rows(form.dualLinkList).isEmpty());
  QCOMPARE(rows(form.availableAdaptersList), (QStringList{names[0], names[1]}));
  selectRows(form.availableAdaptersList, {0, 1});
  QTest::mouseClick(form.createDualLink, Qt::LeftButton);

  wizard_->next();
  QCOMPARE(wizard_->currentId(), int(VeloraConfigurator::kConclusion));
  QCOMPARE(wizard_->field("SingleLink").toStringList(), QStringList{names[2]});
  QCOMPARE(wizard_->field("DualLink").toStringList(), QStringList{names[0] + ";" + names[1]});
  QTest::mouseClick(wizard_->button(QWizard::FinishButton), Qt::LeftButton);
  QVERIFY(!wizard_->isVisible());
  const std::string expected = (names[2] + "\n" + names[0] + ";" + names[1] + "\n\n").toStdString();
  QCOMPARE(fileBytes(configHostPath()), expected);
  // No temporary file is left beside it.
  const std::filesystem::path folder = std::filesystem::path(configHostPath()).parent_path();
  QCOMPARE(int(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator())), 1);

  std::vector<std::string> ids;
  std::string failure;
  QVERIFY2(publishedInterfaces(&ids, &failure, &joinFileAgent), failure.c_str());
  QCOMPARE(ids, (std::vector<std::string>{names[2].toStdString(), (names[0] + ";" + names[1]).toStdString()}));
}

void WizardTest::anExistingFileIsShownAsItsLinks() {
  bringUp();
  const QStringList names = realTimeAdapterNames();
  QCOMPARE(names.size(), 3);
  // A line of separators and an empty line give nothing.
  writeConfig((names[1] + "\n\n;;\n" + names[2] + ";" + names[0] + "\n").toStdString());
  QVERIFY(startAtSelector() != nullptr);
  Ui::NetworkAdapterSelectorPage& form = selector()->form();
  QCOMPARE(rows(form.singleLinkList), QStringList{names[1]});
  QCOMPARE(rows(form.dualLinkList), QStringList{names[2] + " + " + names[0]});
  QVERIFY(rows(form.availableAdaptersList).isEmpty());
  wizard_->next();
  QCOMPARE(wizard_->field("DualLink").toStringList(), QStringList{names[2] + ";" + names[0]});

  // Back on the page, a change not yet written is lost when the page is
  // shown again: its lists are rebuilt from the driver and the file.
  wizard_->back();
  waitForTheSearch();
  QTest::mouseClick(form.clearSingleLink, Qt::LeftButton);
  QCOMPARE(rows(form.availableAdaptersList), QStringList{names[1]});
  wizard_->next();
  wizard_->back();
  waitForTheSearch();
  QCOMPARE(rows(form.singleLinkList), QStringList{names[1]});
  QVERIFY(rows(form.availableAdaptersList).isEmpty());

  // Cancel leaves the file as it was.
  const std::string before = fileBytes(configHostPath());
  QTest::mouseClick(wizard_->button(QWizard::CancelButton), Qt::LeftButton);
  QVERIFY(!wizard_->isVisible());
  QCOMPARE(fileBytes(configHostPath()), before);
}

void WizardTest::anAdapterWindowsUsesIsHidden() {
  // Under another text Windows's adapter is one more available adapter;
  // under the text the page shows for it, it is in use and hidden.
  const QString windowsName = QString::fromStdU16String(kWindowsAdapterName);
  bringUp(u"Intel(R) 82574L Gigabit Network Connection");
  QVERIFY(startAtSelector() != nullptr);
  const QStringList listed = rows(selector()->form().availableAdaptersList);
  QVERIFY(listed.contains(windowsName));
  // Windows knows none of the listed texts: every link state is unknown.
  for (int row = 0; row < int(listed.size()); ++row) QCOMPARE(iconFill(availableModel(), row), QColor("#FFFFFF"));
  cleanup();
  init();
  // Under the text the page shows for it, Windows's adapter is in use and
  // hidden; configured as a link it shows the link Windows reports as up.
  bringUp();
  writeConfig(QString::fromStdU16String(kWindowsAdapterName).toStdString() + "\n");
  QVERIFY(startAtSelector() != nullptr);
  const QStringList shown = rows(selector()->form().availableAdaptersList);
  QCOMPARE(shown, realTimeAdapterNames());
  QVERIFY(!shown.contains(windowsName));
  // The setup interface places it at bus 0, function 0.
  QCOMPARE(rows(selector()->form().singleLinkList), QStringList{windowsName + ". PCI Slot: 0, Port: 0"});
  QCOMPARE(iconFill(qobject_cast<QStandardItemModel*>(selector()->form().singleLinkList->model()), 0), QColor("#00FF00"));
}

void WizardTest::anUnreadableFileIsReportedOnThePage() {
  if (geteuid() == 0) {
    // Root reads any file: a folder where the file should be cannot be read.
    std::filesystem::create_directories(configHostPath());
  } else {
    writeConfig("x\n");
    std::filesystem::permissions(configHostPath(), std::filesystem::perms::none);
  }
  bool unreadable = false;
  QVERIFY(loadConfigEntries(&unreadable).isEmpty());
  QVERIFY(unreadable);
  bringUp();
  QVERIFY(startAtSelector() != nullptr);
  QVERIFY(selector()->form().errorText->text().contains("cannot be read"));
  QVERIFY(selector()->form().contents->isVisible());
}

void WizardTest::noAdapterInformationWithoutDriverAndConfiguration() {
  // No simulated Windows answers: the scan finds no adapters, the driver is
  // not loaded and nothing is configured.
  wizard_ = std::make_unique<VeloraConfigurator>();
  wizard_->show();
  wizard_->next();
  QVERIFY(!selector()->searchRunning());
  QVERIFY(!selector()->form().contents->isVisible());
  QCOMPARE(selector()->form().errorText->text(),
           QString("Unable to find the Network-Adapters in the system. Please run the Velora-Configurator application "
                   "when the Network Adapter is installed"));
}

QTEST_MAIN(WizardTest)
#include "wizard_test.moc"
