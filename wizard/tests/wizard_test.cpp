// The wizard driven as a user drives it, on a simulated PC with three Intel
// adapters given to the real-time driver (an I210 and the two ports' worth
// of I350s) and one that Windows keeps. Finishing writes the configuration
// file, which the producer's system module then reads back.
#include "configfile.h"
#include "networkadapterselectorpage.h"
#include "producer_interfaces.h"
#include "veloraconfigurator.h"

#include "backend_fixture.h"
#include "win32/sandbox.h"

#include <QAbstractButton>
#include <QtTest/QtTest>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace orvane_test;

namespace {

constexpr uint8_t kSlots[] = {3, 4, 5};
constexpr uint8_t kWindowsSlot = 6;
// The driver lists every network function, also the one Windows keeps. The
// library has no device texts, so the page shows the driver's device name;
// Windows reports its adapter under the same text, as it would under the
// friendly name that device information gives there.
constexpr char16_t kWindowsAdapterName[] = u"PCI\\VEN_8086&DEV_10D3&SUBSYS_00000000&REV_00\\#01";
constexpr uint8_t kMacs[3][6] = {{0x02, 0x1B, 0x21, 0, 0, 0x71}, {0x02, 0x1B, 0x21, 0, 0, 0x72},
                                 {0x02, 0x1B, 0x21, 0, 0, 0x73}};

machine::MachineConfig wizardMachine() {
  machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
  c.clockMode = machine::ClockMode::Virtual;
  c.pciDevices = {devices::igb::pciSpec(devices::igb::i210Profile(), kSlots[0], 0xF0000000, 0xF0100000, 19),
                  devices::igb::pciSpec(devices::igb::i350Profile(), kSlots[1], 0xF0200000, 0xF0300000, 20),
                  devices::igb::pciSpec(devices::igb::i350Profile(), kSlots[2], 0xF0400000, 0xF0500000, 21)};
  return c;
}

nt::WindowsConfig wizardWindows(const std::u16string& windowsAdapterText) {
  nt::WindowsConfig w;
  const uint16_t ids[] = {0x1533, 0x1521, 0x1521};
  for (int i = 0; i < 3; ++i) {
    nt::PciFunction f;
    f.device = kSlots[i];
    f.vendorId = 0x8086;
    f.deviceId = ids[i];
    f.classCode = 0x020000;
    f.service = u"OrvaneDrv";
    w.pciFunctions.push_back(f);
  }
  // An adapter Windows keeps for its own network (no model: the wizard only
  // hears of it through the IP helper and the setup interface).
  nt::PciFunction own;
  own.device = kWindowsSlot;
  own.vendorId = 0x8086;
  own.deviceId = 0x10D3;
  own.classCode = 0x020000;
  own.description = windowsAdapterText;
  w.pciFunctions.push_back(own);
  return w;
}

void joinFileAgent() {
  QXC::Process* record =
      QXC::_kernel()->findProcess(uint64_t(uintptr_t(PsGetProcessId(win32::Process::current().kernel()))));
  if (record != nullptr && record->fileAgent == nullptr) record->fileAgent = new QXC::FileAgentRegistration{1, 2, 3, 4};
}

// The process has no file agent yet: the backend's first open stops at the
// kernel DLL's file with the connection made, the stand-in agent joins the
// process and the second open loads the DLL through it.
void openJoiningTheAgent(NXI::GEVBackendVelora& backend) {
  try {
    backend.open();
    return;
  } catch (const NXI::GenericException&) {
    if (backend.state() != 1) throw;
  }
  joinFileAgent();
  backend.open();
}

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
  NetworkAdapterSelectorPage* selector() const {
    return qobject_cast<NetworkAdapterSelectorPage*>(wizard_->page(VeloraConfigurator::kAdapterSelector));
  }
  QStringList rows(QListView* list) const;
  void selectRows(QListView* list, const QList<int>& rowsToSelect);
  QStringList driverAdapterNames();
  // The names of the adapters the driver was given.
  QStringList realTimeAdapterNames() {
    QStringList names = driverAdapterNames();
    names.removeAll(QString::fromStdU16String(kWindowsAdapterName));
    return names;
  }
  void writeConfig(const std::string& content);
  std::string configHostPath() const { return hostPathOfWindowsPath(configReadPath()).toStdString(); }

  std::filesystem::path root_;
  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  net::Switch wire_;
  std::vector<std::unique_ptr<devices::igb::IgbModel>> models_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<QXC::Ticker> ticker_;
  DllAgent agent_;
  std::unique_ptr<VeloraConfigurator> wizard_;
};

void WizardTest::init() {
  root_ = std::filesystem::temp_directory_path() / ("wizard-test-" + std::to_string(getpid()));
  setenv("ORVANE_SANDBOX_ROOT", root_.c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(configHostPath()).parent_path());
}

void WizardTest::bringUp(const std::u16string& windowsAdapterText) {
  machine_ = std::make_unique<machine::Machine>(wizardMachine());
  windows_ = std::make_unique<nt::Windows>(wizardWindows(windowsAdapterText));
  attachment_ = std::make_unique<machine::ThreadAttachment>(0);
  for (int i = 0; i < 3; ++i)
    models_.push_back(std::make_unique<devices::igb::IgbModel>(
        *machine_, kSlots[i], i == 0 ? devices::igb::i210Profile() : devices::igb::i350Profile(), &wire_, kMacs[i]));
  windows_->registry().setDword(kClockKey, u"DisablePmTimer", 1);
  windows_->registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
  windows_->io().registerDriver(u"OrvaneDrv", &DriverEntry);
  windows_->io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
  ticker_ = std::make_unique<QXC::Ticker>(machine_->clock(), QXC::Ticker::kSteps);
  std::ifstream in(GEVVELORA_KERNEL_DLL, std::ios::binary);
  agent_.file.assign(std::istreambuf_iterator<char>(in), {});
  QVERIFY(!agent_.file.empty());
  dllAgent = &agent_;
  // The driver is activated once, as the system's start does.
  QCOMPARE(QX_openDriver(), 0);
  void* tables = nullptr;
  QCOMPARE(QX_activateDriver(&tables, 0), 0);
  QCOMPARE(QX_closeDriver(), 0);
  QXC::FileSvc::transport = &dllAgentTransport;
  setBackendOpener(&openJoiningTheAgent);
}

void WizardTest::cleanup() {
  if (wizard_) {
    wizard_->reject();
    QThreadPool::globalInstance()->waitForDone();
    wizard_.reset();
  }
  QXC::FileSvc::transport = nullptr;
  dllAgent = nullptr;
  setBackendOpener(nullptr);
  if (windows_) windows_->io().unloadAll();
  ticker_.reset();
  models_.clear();
  windows_.reset();
  machine_.reset();
  QXC::_systemStatus = nullptr;
  attachment_.reset();
  unsetenv("ORVANE_SANDBOX_ROOT");
  std::filesystem::remove_all(root_);
}

VeloraConfigurator* WizardTest::startAtSelector() {
  wizard_ = std::make_unique<VeloraConfigurator>();
  wizard_->show();
  if (wizard_->currentId() != VeloraConfigurator::kIntroduction) return nullptr;
  wizard_->next();
  if (wizard_->currentId() != VeloraConfigurator::kAdapterSelector) return nullptr;
  // The search runs on the thread pool; its end reaches the page as an event.
  for (int i = 0; i < 6000 && (selector()->searchRunning() || selector()->form().loading_frame->isVisible()); ++i)
    QTest::qWait(10);
  return selector()->searchRunning() ? nullptr : wizard_.get();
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

QStringList WizardTest::driverAdapterNames() {
  QStringList names;
  const bool opened = QX_openDriver() == 0;
  char name[256] = {};
  for (int32_t i = 0; QX_enumDevicesEx("NET", "PCI", 0, i, name, 0) == 0; ++i) names.append(name);
  if (opened) QX_closeDriver();
  return names;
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
}

void WizardTest::anAdapterWindowsUsesIsHidden() {
  // Under another text Windows's adapter is one more available adapter;
  // under the text the page shows for it, it is in use and hidden.
  const QString windowsName = QString::fromStdU16String(kWindowsAdapterName);
  bringUp(u"Intel(R) 82574L Gigabit Network Connection");
  QVERIFY(startAtSelector() != nullptr);
  QVERIFY(rows(selector()->form().availableAdaptersList).contains(windowsName));
  cleanup();
  init();
  bringUp();
  QVERIFY(startAtSelector() != nullptr);
  const QStringList shown = rows(selector()->form().availableAdaptersList);
  QCOMPARE(shown, realTimeAdapterNames());
  QVERIFY(!shown.contains(windowsName));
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
