/*
 * Drives a wizard page on which adapters move between three lists: available, single links and
 * dual links. Each list has a model whose rows carry the display text and, under two extra roles,
 * the device names and texts, so a move takes a row out of one model and appends it to another.
 * showEvent clears the models and starts searchAdapters on a worker, on_VeloraSearchFinished fills
 * them, and validatePage turns the link rows into the registered fields. Display texts also serve
 * as keys for link state, the pairing rule and the duplicate checks, so their form matters.
 */
#include "networkadapterselectorpage.h"

#include "configfile.h"
#include "duallinkrule.h"

#include <QIcon>
#include <QMessageBox>
#include <QMovie>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace {

// Both must equal the texts with which the search builds display names, or the location and the
// two halves are no longer found.
constexpr const char* kPciSlot = ". PCI Slot:";
constexpr const char* kDualJoin = " + ";

// "Card A. PCI Slot: 3, Port: 1" becomes "Card A", the bare description that adapterLinkState
// compares; a text without a location passes unchanged.
QString withoutLocation(const QString& text) {
  const int slot = text.indexOf(kPciSlot);
  return slot < 0 ? text : text.left(slot);
}

}  // namespace

NetworkAdapterSelectorPage::NetworkAdapterSelectorPage(QWidget* parent) : QWizardPage(parent) {
  form_.setupUi(this);
  // setModel gives each view its selection model, so the connections to selectionModel() have to
  // come after it.
  form_.availableAdaptersList->setModel(&availableModel_);
  form_.singleLinkList->setModel(&singleModel_);
  form_.dualLinkList->setModel(&dualModel_);
  connect(form_.singleLinkList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &NetworkAdapterSelectorPage::onSingleLinkListItemSelectionChanged);
  connect(form_.dualLinkList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &NetworkAdapterSelectorPage::onDualLinkListItemSelectionChanged);
  connect(form_.availableAdaptersList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &NetworkAdapterSelectorPage::onAvailableAdaptersListItemSelectionChanged);
  form_.availableAdaptersList->setSelectionMode(QAbstractItemView::MultiSelection);
  connect(&watcher_, &QFutureWatcher<VeloraSearchResults>::finished, this,
          &NetworkAdapterSelectorPage::on_VeloraSearchFinished);
  QSizePolicy policy = form_.loading_frame->sizePolicy();
  policy.setRetainSizeWhenHidden(false);
  form_.loading_frame->setSizePolicy(policy);
  form_.loading_frame->hide();
  QMovie* movie = new QMovie(":/loading.gif", QByteArray(), this);
  if (movie->isValid()) {
    movie->setScaledSize(form_.loadingIcon_lbl->minimumSize());
    form_.loadingIcon_lbl->setMovie(movie);
    movie->start();
  }
  // The wizard reads these fields from the page's properties, which validatePage fills.
  registerField("SingleLink", this, "singleLinkResult");
  registerField("DualLink", this, "dualLinkResult");
}

QString NetworkAdapterSelectorPage::dualLinkConcat(const QStringList& texts) const { return texts.join(kDualJoin); }

// ---- selection ----------------------------------------------------------------------

void NetworkAdapterSelectorPage::onSingleLinkListItemSelectionChanged() {
  form_.removeSingleLink->setEnabled(!form_.singleLinkList->selectionModel()->selectedIndexes().isEmpty());
}

void NetworkAdapterSelectorPage::onDualLinkListItemSelectionChanged() {
  form_.removeDualLink->setEnabled(!form_.dualLinkList->selectionModel()->selectedIndexes().isEmpty());
}

void NetworkAdapterSelectorPage::onAvailableAdaptersListItemSelectionChanged() {
  // The models use one column, so the indexes count rows: one row allows a single link, two a dual
  // link, and three or more neither.
  const int selected = form_.availableAdaptersList->selectionModel()->selectedIndexes().size();
  form_.createSingleLink->setEnabled(selected == 1);
  form_.createDualLink->setEnabled(selected == 2);
}

// ---- items --------------------------------------------------------------------------

AdapterItem NetworkAdapterSelectorPage::takeFirstSelected(QListView* list, QStandardItemModel* model) {
  // The data is copied before removeRow, which invalidates the index. With nothing selected the
  // item is empty, and the callers then append nothing.
  const QModelIndexList selected = list->selectionModel()->selectedIndexes();
  if (selected.isEmpty()) return {};
  const QModelIndex index = selected.first();
  AdapterItem item{index.data(Qt::DisplayRole).toString(), index.data(kDeviceNameRole).toString(),
                   index.data(kDeviceTextRole).toString()};
  model->removeRow(index.row());
  return item;
}

DualLinkItem NetworkAdapterSelectorPage::takeFirstSelectedDual() {
  const QModelIndexList selected = form_.dualLinkList->selectionModel()->selectedIndexes();
  if (selected.isEmpty()) return {};
  const QModelIndex index = selected.first();
  DualLinkItem item{index.data(Qt::DisplayRole).toString(), index.data(kDeviceNameRole).toStringList(),
                    index.data(kDeviceTextRole).toStringList()};
  dualModel_.removeRow(index.row());
  return item;
}

QList<AdapterItem> NetworkAdapterSelectorPage::takeAllSelected(QListView* list, QStandardItemModel* model) {
  QList<AdapterItem> items;
  for (const QModelIndex& index : list->selectionModel()->selectedIndexes())
    items.append({index.data(Qt::DisplayRole).toString(), index.data(kDeviceNameRole).toString(),
                  index.data(kDeviceTextRole).toString()});
  // The selection is asked for again after each removal because rows move up: with rows 1 and 3
  // selected, removing row 1 puts the other at 2, and a stored 3 would hit the row after it.
  for (QModelIndexList left = list->selectionModel()->selectedIndexes(); !left.isEmpty();
       left = list->selectionModel()->selectedIndexes())
    model->removeRow(left.first().row());
  return items;
}

void NetworkAdapterSelectorPage::appendItem(QStandardItemModel* model, const AdapterItem& item) {
  QStandardItem* row = new QStandardItem(item.displayText);
  row->setData(item.deviceName, kDeviceNameRole);
  row->setData(item.deviceText, kDeviceTextRole);
  model->appendRow(row);
}

void NetworkAdapterSelectorPage::appendDualItem(QStandardItemModel* model, const DualLinkItem& item) {
  QStandardItem* row = new QStandardItem(item.displayText);
  row->setData(item.deviceNames, kDeviceNameRole);
  row->setData(item.deviceTexts, kDeviceTextRole);
  model->appendRow(row);
}

// "A + B" with the names a and b gives back A with a and B with b, in that order. A part whose
// position lacks a name or a text gets neither, and so has an empty device name.
QList<AdapterItem> NetworkAdapterSelectorPage::splitDual(const QString& text, const QStringList& names,
                                                         const QStringList& texts) {
  QList<AdapterItem> items;
  const QStringList parts = text.split(kDualJoin);
  for (int i = 0; i < parts.size(); ++i) {
    const bool known = i < names.size() && i < texts.size();
    items.append({parts[i], known ? names[i] : QString(), known ? texts[i] : QString()});
  }
  return items;
}

// ---- the buttons --------------------------------------------------------------------

void NetworkAdapterSelectorPage::on_createSingleLink_clicked() {
  const AdapterItem item = takeFirstSelected(form_.availableAdaptersList, &availableModel_);
  if (!item.displayText.isEmpty() && !item.deviceName.isEmpty()) appendItem(&singleModel_, item);
  refreshIcons();
}

bool NetworkAdapterSelectorPage::dualLinkRuleHolds() const {
  const QModelIndexList selected = form_.availableAdaptersList->selectionModel()->selectedIndexes();
  if (selected.size() != 2) return false;
  return dualLinkAllowed(selected[0].data().toString(), selected[1].data().toString());
}

void NetworkAdapterSelectorPage::on_createDualLink_clicked() {
  // The rule is tested before rows are taken, so a refusal leaves the lists and the selection as
  // they were.
  if (!dualLinkRuleHolds()) {
    QMessageBox box(QMessageBox::Critical, "Dual link connection made with different network adapters",
                    "Dual link connection should be made with two GiGE cables connected to two ports of a single "
                    "network adapter",
                    QMessageBox::Ok);
    box.exec();
    return;
  }
  const QList<AdapterItem> items = takeAllSelected(form_.availableAdaptersList, &availableModel_);
  DualLinkItem dual;
  QStringList texts;
  // Display texts, names and device texts are appended in the same order, which splitDual relies
  // on to pair them again by position.
  for (const AdapterItem& item : items) {
    texts.append(item.displayText);
    dual.deviceNames.append(item.deviceName);
    dual.deviceTexts.append(item.deviceText);
  }
  if (!texts.isEmpty() && !dual.deviceNames.isEmpty()) {
    dual.displayText = dualLinkConcat(texts);
    appendDualItem(&dualModel_, dual);
  }
  refreshIcons();
}

void NetworkAdapterSelectorPage::on_removeSingleLink_clicked() {
  const AdapterItem item = takeFirstSelected(form_.singleLinkList, &singleModel_);
  if (!item.displayText.isEmpty() && !item.deviceName.isEmpty()) appendItem(&availableModel_, item);
  refreshIcons();
}

void NetworkAdapterSelectorPage::on_removeDualLink_clicked() {
  const DualLinkItem dual = takeFirstSelectedDual();
  if (!dual.displayText.isEmpty() && !dual.deviceNames.isEmpty()) {
    for (const AdapterItem& item : splitDual(dual.displayText, dual.deviceNames, dual.deviceTexts))
      appendItem(&availableModel_, item);
  }
  refreshIcons();
}

void NetworkAdapterSelectorPage::on_clearSingleLink_clicked() {
  QList<AdapterItem> items;
  for (int row = 0; row < singleModel_.rowCount(); ++row) {
    const QModelIndex index = singleModel_.index(row, 0);
    items.append({index.data().toString(), index.data(kDeviceNameRole).toString(),
                  index.data(kDeviceTextRole).toString()});
  }
  // The rows were copied first because clear deletes them. The selection is dropped before clear
  // because the model's reset empties it without selectionChanged, and the Remove button would
  // stay enabled.
  form_.singleLinkList->clearSelection();
  singleModel_.clear();
  for (const AdapterItem& item : items) appendItem(&availableModel_, item);
  refreshIcons();
}

void NetworkAdapterSelectorPage::on_clearDualLink_clicked() {
  QList<AdapterItem> items;
  for (int row = 0; row < dualModel_.rowCount(); ++row) {
    const QModelIndex index = dualModel_.index(row, 0);
    items.append(splitDual(index.data().toString(), index.data(kDeviceNameRole).toStringList(),
                           index.data(kDeviceTextRole).toStringList()));
  }
  // As for single links, the copy and clearSelection come before clear; each dual row returns as
  // its separate adapters.
  form_.dualLinkList->clearSelection();
  dualModel_.clear();
  for (const AdapterItem& item : items) appendItem(&availableModel_, item);
  refreshIcons();
}

bool NetworkAdapterSelectorPage::validatePage() {
  // The page can be left more than once, so the old results go first or links would be listed
  // twice.
  singleLinkResult.clear();
  for (int row = 0; row < singleModel_.rowCount(); ++row) {
    const QString name = singleModel_.index(row, 0).data(kDeviceNameRole).toString();
    if (!name.isEmpty()) singleLinkResult.append(name);
  }
  dualLinkResult.clear();
  for (int row = 0; row < dualModel_.rowCount(); ++row) {
    const QStringList names = dualModel_.index(row, 0).data(kDeviceNameRole).toStringList();
    // Names a and b become "a;b", the form loadConfigEntries splits again; a row with any other
    // count of names is not passed on.
    if (names.size() == 2) dualLinkResult.append(names[0] + ";" + names[1]);
  }
  return QWizardPage::validatePage();
}

// ---- the search ---------------------------------------------------------------------

void NetworkAdapterSelectorPage::showEvent(QShowEvent* event) {
  QWizardPage::showEvent(event);
  bool unreadable = false;
  const bool configured = !loadConfigEntries(&unreadable).isEmpty();
  const bool driverLoaded = isRealTimeDriverLoaded();
  // While a search from an earlier showing still runs, no second one is started; its finished slot
  // fills the lists. The slot is called from the event loop, so it comes after the clears below.
  if ((driverLoaded || configured) && !watcher_.isRunning()) {
    form_.loading_frame->show();
    watcher_.setFuture(QtConcurrent::run(&searchAdapters));
  }
  std::vector<AdapterRecord> inUse;
  const int code = scanWindowsAdapters(&inUse);
  // A failed scan is an error only when there is neither a driver nor a configuration to go by;
  // otherwise the page goes on with nothing marked as in use.
  if (code == 0 || driverLoaded || configured) {
    availableModel_.clear();
    singleModel_.clear();
    dualModel_.clear();
    inUse_.clear();
    // scanWindowsAdapters adds the same location suffix as the search does, so
    // on_VeloraSearchFinished can compare whole texts.
    for (const AdapterRecord& r : inUse) inUse_.append(QString::fromStdString(r.displayName));
  } else {
    showSearchError(code);
  }
  // An unreadable file is not an empty one: the user learns that the links
  // it holds are not shown (and would be replaced by Finish).
  if (unreadable)
    form_.errorText->setText(tr("The adapter configuration file %1 cannot be read; its links are not shown.")
                                 .arg(configReadPath().toHtmlEscaped()));
}

void NetworkAdapterSelectorPage::showSearchError(int code) {
  QSizePolicy policy = form_.contents->sizePolicy();
  policy.setRetainSizeWhenHidden(false);
  form_.contents->setSizePolicy(policy);
  form_.contents->hide();
  QString text;
  if (code == 1)
    text = tr("Unable to allocate the memory to get the Network-Adapter information. Please make sufficient memory "
              "available.");
  else if (code == 2)
    text = tr("Unable to find the Network-Adapters in the system. Please run the Velora-Configurator application "
              "when the Network Adapter is installed");
  else
    text = QString("Failed to setup Velora Configuration in this local system. Unknown Error:") + QString::number(code);
  form_.errorText->setText(text);
}

void NetworkAdapterSelectorPage::on_VeloraSearchFinished() {
  form_.loading_frame->hide();
  const VeloraSearchResults results = watcher_.future().result();
  QStringList shown;
  // The texts are collected before anything is added, so only rows already present keep a result
  // out, not other results.
  for (int row = 0; row < availableModel_.rowCount(); ++row) shown.append(availableModel_.index(row, 0).data().toString());
  for (const AdapterItem& item : results.available) {
    if (!shown.contains(item.displayText)) appendItem(&availableModel_, item);
  }
  // The links have to be in their models before the loop below, which drops available adapters by
  // looking for them there.
  for (const DualLinkItem& dual : results.dualLinks) appendDualItem(&dualModel_, dual);
  for (const AdapterItem& item : results.singleLinks) appendItem(&singleModel_, item);
  // The row number stands still after a removal, since the next row has moved into its place.
  for (int row = 0; row < availableModel_.rowCount();) {
    const QString text = availableModel_.index(row, 0).data().toString();
    bool linked = false;
    if (!text.isEmpty()) {
      // A dual row holds both texts, so "A" is looked for inside "A + B", while a single link must
      // match in full.
      linked = !singleModel_.findItems(text, Qt::MatchExactly).isEmpty() ||
               !dualModel_.findItems(text, Qt::MatchContains | Qt::MatchCaseSensitive).isEmpty() || inUse_.contains(text);
    }
    if (linked)
      availableModel_.removeRow(row);
    else
      ++row;
  }
  refreshIcons();
}

// ---- link-state icons ---------------------------------------------------------------

void NetworkAdapterSelectorPage::refreshIcons() {
  updateLinkIcons(&availableModel_, false);
  updateLinkIcons(&singleModel_, false);
  updateLinkIcons(&dualModel_, true);
}

// Each lookup makes adapterLinkState enumerate the Windows adapters anew, so the cost grows with
// the rows, and a dual row of two parts takes two lookups.
void NetworkAdapterSelectorPage::updateLinkIcons(QStandardItemModel* model, bool dual) {
  try {
    for (int row = 0; row < model->rowCount(); ++row) {
      QStandardItem* item = model->item(row);
      int state;
      if (!dual) {
        state = adapterLinkState(withoutLocation(item->text()));
      } else {
        // A dual row that does not split into two parts has no known state.
        const QStringList parts = item->text().split(kDualJoin);
        const int first = parts.size() >= 1 ? adapterLinkState(withoutLocation(parts[0])) : -1;
        const int second = parts.size() >= 2 ? adapterLinkState(withoutLocation(parts[1])) : -1;
        // Unknown outweighs down: 1 and 1 give 1, 1 and 0 give 0, 0 and -1 give -1.
        state = first == 1 && second == 1 ? 1 : (first == -1 || second == -1) ? -1 : 0;
      }
      item->setIcon(QIcon(state == 1 ? ":/green.xpm" : state == 0 ? ":/red.xpm" : ":/white.xpm"));
    }
  } catch (const std::exception&) {
  }
}
