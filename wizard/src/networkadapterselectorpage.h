// The second page: available adapters, single links and dual links.
#pragma once

#include "adaptersearch.h"
#include "ui_networkadapterselectorpage.h"

#include <QFutureWatcher>
#include <QStandardItemModel>
#include <QStringList>
#include <QWizardPage>

// Forward declaration only, as the list pointers in the private helpers need no complete type.
class QListView;

class NetworkAdapterSelectorPage : public QWizardPage {
  Q_OBJECT
  Q_PROPERTY(QStringList singleLinkResult READ singleLinkResultList)
  Q_PROPERTY(QStringList dualLinkResult READ dualLinkResultList)

 public:
  using VeloraSearchResults = ::VeloraSearchResults;
  // Qt keeps the roles below Qt::UserRole (256) for itself, so these item data roles take 257 and
  // 258.
  static constexpr int kDeviceNameRole = Qt::UserRole + 1;
  static constexpr int kDeviceTextRole = Qt::UserRole + 2;

  explicit NetworkAdapterSelectorPage(QWidget* parent = nullptr);

  QStringList singleLinkResultList() const { return singleLinkResult; }
  QStringList dualLinkResultList() const { return dualLinkResult; }
  // QWizard calls this before it leaves the page by Next or Finish; returning false keeps the user
  // here.
  bool validatePage() override;
  // Must stay equal to VeloraConfigurator::kConclusion, which is the id the conclusion page is
  // registered under.
  int nextId() const override { return 2; }
  Q_INVOKABLE QString dualLinkConcat(const QStringList& texts) const;

  // For the program's own checks of a running search.
  bool searchRunning() const { return watcher_.isRunning(); }
  Ui::NetworkAdapterSelectorPage& form() { return form_; }

 protected:
  // Qt sends this each time the page becomes visible, so also after Back and Next, and not just
  // once.
  void showEvent(QShowEvent* event) override;

 private Q_SLOTS:
  void onSingleLinkListItemSelectionChanged();
  void onDualLinkListItemSelectionChanged();
  void onAvailableAdaptersListItemSelectionChanged();
  // The on_..._clicked slots are connected by name when setupUi calls connectSlotsByName. The
  // middle part must equal the button's object name; a rename on one side still compiles but
  // leaves the button without effect.
  void on_createSingleLink_clicked();
  void on_createDualLink_clicked();
  void on_removeSingleLink_clicked();
  void on_removeDualLink_clicked();
  void on_clearSingleLink_clicked();
  void on_clearDualLink_clicked();
  void on_VeloraSearchFinished();

 private:
  AdapterItem takeFirstSelected(QListView* list, QStandardItemModel* model);
  DualLinkItem takeFirstSelectedDual();
  QList<AdapterItem> takeAllSelected(QListView* list, QStandardItemModel* model);
  static void appendItem(QStandardItemModel* model, const AdapterItem& item);
  static void appendDualItem(QStandardItemModel* model, const DualLinkItem& item);
  static QList<AdapterItem> splitDual(const QString& text, const QStringList& names, const QStringList& texts);
  bool dualLinkRuleHolds() const;
  void refreshIcons();
  void updateLinkIcons(QStandardItemModel* model, bool dual);
  void showSearchError(int code);

  Ui::NetworkAdapterSelectorPage form_;
  QFutureWatcher<VeloraSearchResults> watcher_;
  // The models are destroyed before the QWidget base deletes the list views, which Qt's views
  // tolerate.
  QStandardItemModel availableModel_;
  QStandardItemModel singleModel_;
  QStandardItemModel dualModel_;
  QStringList singleLinkResult;
  QStringList dualLinkResult;
  QStringList inUse_;
};
