// The widgets of the adapter selector page, built in code.
#pragma once

#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

namespace Ui {

// Builds the page's widget tree and keeps a plain pointer to each part. The pointers have no value
// until setupUi has run, so nothing else may be used before it. The Qt parents own the widgets and
// layouts; this class deletes nothing, and its pointers dangle once the page is gone.
class NetworkAdapterSelectorPage {
 public:
  QVBoxLayout* verticalLayout;
  QVBoxLayout* all_layout;
  QWidget* contents;
  QVBoxLayout* anylayout;
  QLabel* label;
  QLabel* label_2;
  QFrame* loading_frame;
  QHBoxLayout* horizontalLayout_2;
  QLabel* loadingIcon_lbl;
  QLabel* loadingInfotext_lbl;
  QGroupBox* groupBox_3;
  QVBoxLayout* verticalLayout_4;
  QListView* availableAdaptersList;
  QHBoxLayout* horizontalLayout;
  QPushButton* createSingleLink;
  QPushButton* createDualLink;
  QGroupBox* groupBox;
  QVBoxLayout* verticalLayout_2;
  QListView* singleLinkList;
  QHBoxLayout* horizontalLayout_3;
  QPushButton* removeSingleLink;
  QPushButton* clearSingleLink;
  QGroupBox* groupBox_2;
  QVBoxLayout* verticalLayout_3;
  QListView* dualLinkList;
  QHBoxLayout* horizontalLayout_4;
  QPushButton* removeDualLink;
  QPushButton* clearDualLink;
  QLabel* errorText;

  // Works from the outside in: page, contents, then one group box per list, each with its list
  // above a row of buttons. Texts come after that, because retranslateUi writes through the
  // pointers set here. It is meant to run once per page, since a widget accepts only one layout.
  void setupUi(QWidget* page) {
    if (page->objectName().isEmpty()) page->setObjectName("NetworkAdapterSelectorPage");
    page->resize(512, 566);
    verticalLayout = make<QVBoxLayout>(page, "verticalLayout");
    // Created without a parent, as the page already has verticalLayout; the addLayout call near
    // the end hands it over. The button rows are attached to their group boxes in the same way.
    all_layout = make<QVBoxLayout>(nullptr, "all_layout");
    int left, top, right, bottom;
    all_layout->getContentsMargins(&left, &top, &right, &bottom);
    // setContentsMargins sets all four sides at once, so the current values are read first and
    // only the bottom one is replaced.
    all_layout->setContentsMargins(left, top, right, 0);
    contents = make<QWidget>(page, "contents");
    anylayout = make<QVBoxLayout>(contents, "anylayout");
    anylayout->getContentsMargins(&left, &top, &right, &bottom);
    anylayout->setContentsMargins(left, top, right, 1);
    label = make<QLabel>(contents, "label");
    label->setWordWrap(true);
    label_2 = make<QLabel>(contents, "label_2");
    label_2->setEnabled(true);
    loading_frame = make<QFrame>(contents, "loading_frame");
    loading_frame->setFrameShape(QFrame::StyledPanel);
    loading_frame->setFrameShadow(QFrame::Raised);
    horizontalLayout_2 = make<QHBoxLayout>(loading_frame, "horizontalLayout_2");
    loadingIcon_lbl = make<QLabel>(loading_frame, "loadingIcon_lbl");
    loadingIcon_lbl->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Equal minimum and maximum pin the icon label to 24 by 24 pixels, so the row keeps its height
    // whether or not an icon is set.
    loadingIcon_lbl->setMinimumSize(24, 24);
    loadingIcon_lbl->setMaximumSize(24, 24);
    horizontalLayout_2->addWidget(loadingIcon_lbl, 0, Qt::AlignLeft);
    loadingInfotext_lbl = make<QLabel>(loading_frame, "loadingInfotext_lbl");
    horizontalLayout_2->addWidget(loadingInfotext_lbl, 0, Qt::AlignLeft);
    // The expanding spacer takes up the spare width and keeps the icon and text together at the
    // left. The layout owns the spacer.
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    groupBox_3 = make<QGroupBox>(contents, "groupBox_3");
    verticalLayout_4 = make<QVBoxLayout>(groupBox_3, "verticalLayout_4");
    availableAdaptersList = make<QListView>(groupBox_3, "availableAdaptersList");
    // In this mode a click toggles one item and leaves the others selected, so two adapters for a
    // dual link can be picked without a modifier key. The two link lists below allow one selected
    // item at a time.
    availableAdaptersList->setSelectionMode(QAbstractItemView::MultiSelection);
    verticalLayout_4->addWidget(availableAdaptersList);
    horizontalLayout = make<QHBoxLayout>(nullptr, "horizontalLayout");
    // Both create buttons start disabled, as nothing is selected yet; the remove buttons do too,
    // while the clear buttons, which need no selection, start enabled.
    createSingleLink = button(groupBox_3, "createSingleLink", horizontalLayout, false);
    createDualLink = button(groupBox_3, "createDualLink", horizontalLayout, false);
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_4->addLayout(horizontalLayout);

    groupBox = make<QGroupBox>(contents, "groupBox");
    verticalLayout_2 = make<QVBoxLayout>(groupBox, "verticalLayout_2");
    singleLinkList = make<QListView>(groupBox, "singleLinkList");
    singleLinkList->setSelectionMode(QAbstractItemView::SingleSelection);
    verticalLayout_2->addWidget(singleLinkList);
    horizontalLayout_3 = make<QHBoxLayout>(nullptr, "horizontalLayout_3");
    removeSingleLink = button(groupBox, "removeSingleLink", horizontalLayout_3, false);
    horizontalLayout_3->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // Added after the spacer, which pushes it to the right edge, away from the remove button.
    clearSingleLink = button(groupBox, "clearSingleLink", horizontalLayout_3, true);
    verticalLayout_2->addLayout(horizontalLayout_3);

    groupBox_2 = make<QGroupBox>(contents, "groupBox_2");
    verticalLayout_3 = make<QVBoxLayout>(groupBox_2, "verticalLayout_3");
    dualLinkList = make<QListView>(groupBox_2, "dualLinkList");
    dualLinkList->setSelectionMode(QAbstractItemView::SingleSelection);
    verticalLayout_3->addWidget(dualLinkList);
    horizontalLayout_4 = make<QHBoxLayout>(nullptr, "horizontalLayout_4");
    removeDualLink = button(groupBox_2, "removeDualLink", horizontalLayout_4, false);
    horizontalLayout_4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    clearDualLink = button(groupBox_2, "clearDualLink", horizontalLayout_4, true);
    verticalLayout_3->addLayout(horizontalLayout_4);

    // The order here is the order on screen from top to bottom. The casts give the initializer
    // list one element type, which it cannot deduce from mixed pointer types.
    for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(label_2), static_cast<QWidget*>(loading_frame),
                       static_cast<QWidget*>(groupBox_3), static_cast<QWidget*>(groupBox),
                       static_cast<QWidget*>(groupBox_2)})
      anylayout->addWidget(w);
    all_layout->addWidget(contents);
    // A child of the page and not of contents, so hiding or disabling contents leaves the error
    // text as it is.
    errorText = make<QLabel>(page, "errorText");
    // Text is always read as HTML here, so a literal "<" or "&" in a message has to be escaped.
    errorText->setTextFormat(Qt::RichText);
    errorText->setWordWrap(true);
    all_layout->addWidget(errorText);
    all_layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    verticalLayout->addLayout(all_layout);

    retranslateUi(page);
    // Has to come last: it looks up the page's children by object name and connects slots such as
    // on_createSingleLink_clicked to them, so a widget created or named later would be missed.
    QMetaObject::connectSlotsByName(page);
  }

  // Can run again after a language change, but it also empties errorText and loadingIcon_lbl.
  // QLabel::setText drops a pixmap as well, so a message or icon on display would be lost.
  void retranslateUi(QWidget*) {
    label->setText(tr(
        "<html><head/><body><p>Please<span style=\" font-weight:600;\"> select one or two</span> network adapters from "
        "the list of &quot;Available Adapters&quot; below and create a <span style=\" font-weight:600;\">Single "
        "Link</span> or <span style=\" font-weight:600;\">Dual Link</span> connection by clicking the &quot;Create "
        "Single / Dual Link Connection&quot; button.</p></body></html>"));
    label_2->setText(tr(
        "<html><head/><body><p>If Velora will be used with <span style=\" font-weight:600;\">Dual Link</span>, please "
        "ensure to connect Network Adapter with two cables!</p></body></html>"));
    loadingIcon_lbl->setText(QString());
    loadingInfotext_lbl->setText(tr("Loading Velora network adapters in background..."));
    groupBox_3->setTitle(tr("Available Adapters"));
    createSingleLink->setText(tr("Create Single Link Connection"));
    createDualLink->setText(tr("Create Dual Link Connection"));
    groupBox->setTitle(tr("Single Link Connections"));
    removeSingleLink->setText(tr("Remove Connection"));
    clearSingleLink->setText(tr("Clear List"));
    groupBox_2->setTitle(tr("Dual Link Connections"));
    removeDualLink->setText(tr("Remove Connection"));
    clearDualLink->setText(tr("Clear List"));
    errorText->setText(QString());
  }

 private:
  // The context string is part of the key under which translations are found; changing it, or a
  // source text, makes the lookup fall back to the text given here.
  static QString tr(const char* text) { return QCoreApplication::translate("NetworkAdapterSelectorPage", text); }
  // Serves widgets and layouts alike. A layout made with a non-null parent installs itself on that
  // widget at once; with nullptr it must be added to another layout later.
  template <typename W>
  static W* make(QWidget* parent, const char* name) {
    W* w = new W(parent);
    w->setObjectName(name);
    return w;
  }
  // The parent is passed separately because the row has no parent widget yet when the buttons are
  // added to it.
  static QPushButton* button(QWidget* parent, const char* name, QBoxLayout* row, bool enabled) {
    QPushButton* b = make<QPushButton>(parent, name);
    b->setEnabled(enabled);
    row->addWidget(b);
    return b;
  }
};

}  // namespace Ui
