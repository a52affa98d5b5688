#include "shell/mainwindow.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>
#include <vector>

#include "base/fileio.h"
#include "shell/app.h"

namespace orv::shell {

namespace {

// The bytes are read as UTF-8, so the std::string values shown in the window have to be UTF-8.
QString qs(const std::string& s) { return QString::fromStdString(s); }
QColor qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

// Changes one role in a copy of the widget's palette, so its other colours stay as they were.
// WindowText is the role a QLabel draws plain text with.
void setTextColour(QWidget* w, Rgba colour) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, qcolor(colour));
    w->setPalette(palette);
}

void addFixedSpacer(QVBoxLayout* box, int height) { box->addSpacing(height); }

// Zero height, so it takes up width in a row without making the row taller. It has no parent until
// a layout adopts it, so the caller has to add it to one.
QWidget* fixedHSpacer(int width) {
    auto* spacer = new QWidget;
    spacer->setFixedSize(width, 0);
    return spacer;
}

QWidget* createSectionTitle(const std::string& title) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* label = new QLabel(qs(title));
    QFont font = label->font();
    font.setPixelSize(15);
    font.setBold(true);
    label->setFont(font);
    setTextColour(label, kSectionColour);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Radius 0 gives the line square ends. 120 is only its least width; the layout stretches it
    // across the section.
    auto* underline = new Bar(kSectionColour, 0);
    underline->setMinimumSize(120, 1);
    underline->setFixedHeight(1);
    layout->addWidget(label);
    layout->addWidget(underline);
    return box;
}

// A hyperlink-styled text without an address of its own: a tap runs the action.
QLabel* createLink(const std::string& text) {
    auto* link = new QLabel;
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The anchor is needed even though "#" leads nowhere: linkActivated fires for anchors only.
    // The text is escaped because the label parses it as HTML, where a bare < or & would be taken
    // for markup.
    link->setText("<a href=\"#\">" + qs(text).toHtmlEscaped() + "</a>");
    return link;
}

// Keeps the anchor that createLink made. The label stays the same object, so a slot connected to
// it still runs after the text changes.
void setLinkText(QLabel* link, const std::string& text) {
    link->setText("<a href=\"#\">" + qs(text).toHtmlEscaped() + "</a>");
}

QColor iconColour() { return QColor(80, 80, 80); }

// Drawn icons stand in when the desktop's icon theme has none.
QIcon drawnSettingsIcon() {
    // Drawn at 48 pixels and shown at 20 by iconButton, so the icon is scaled down, not up.
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Puts the origin in the middle of the pixmap, so the rotation below turns each tooth about
    // the gear's centre.
    painter.translate(24, 24);
    QPainterPath gear;
    gear.addEllipse(QPointF(0, 0), 14, 14);
    // Eight teeth, 45 degrees apart, from 0 to 315. A tooth reaches from 20 down to 10 units from
    // the centre and the disc has radius 14, so they overlap and the union leaves no gap.
    for (int i = 0; i < 8; ++i) {
        QPainterPath tooth;
        tooth.addRoundedRect(QRectF(-4, -20, 8, 10), 1.5, 1.5);
        QTransform turn;
        turn.rotate(45.0 * i);
        gear = gear.united(turn.map(tooth));
    }
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 0), 6, 6);
    // The hole is cut out of the path, not painted over, so the button's background shows through
    // it.
    painter.fillPath(gear.subtracted(hole), iconColour());
    return QIcon(pixmap);
}

QIcon drawnCopyIcon() {
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(iconColour(), 4);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(6, 4, 24, 28), 3, 3);
    // The front sheet is filled, unlike the back one, and drawn second, so it hides the back
    // sheet's lines where the two overlap.
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(16, 14, 24, 28), 3, 3);
    return QIcon(pixmap);
}

QToolButton* iconButton(const QIcon& icon) {
    auto* button = new QToolButton;
    button->setIcon(icon);
    button->setIconSize(QSize(20, 20));
    button->setAutoRaise(true);  // no background of its own
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The parent layout owns the new row; the returned pointer is only for filling it.
QHBoxLayout* row(QVBoxLayout* parent) {
    auto* layout = new QHBoxLayout;
    parent->addLayout(layout);
    return layout;
}

// Keeps widgets at the top-left corner of a place in a layout while they stand in an ancestor
// of that place, so that they are drawn wider than the place and are not cut at its edge.
class Anchor : public QObject {
public:
    Anchor(QWidget* place, std::vector<QWidget*> anchored)
        : QObject(place), place_(place), anchored_(std::move(anchored)) {
        // The place moves within its parent, or with its parent within the ancestor.
        place->installEventFilter(this);
        if (QWidget* parent = place->parentWidget()) parent->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show) {
            const QPoint corner = place_->mapTo(anchored_.front()->parentWidget(), QPoint(0, 0));
            for (QWidget* w : anchored_) w->move(corner);
        }
        return false;
    }

private:
    QWidget* place_;
    std::vector<QWidget*> anchored_;
};

// More steps than this in one refresh (many phones came and went at once) and the list is
// replaced whole, which costs the view one pass over the rows instead of one per step.
constexpr std::size_t kMaxListEdits = 64;

}  // namespace

// The rows of the online-device list. A refresh changes only the rows that differ from the
// last one, so the view lays out and draws only those, and only while they are in sight.
class DeviceListModel : public QAbstractTableModel {
public:
    explicit DeviceListModel(QObject* parent) : QAbstractTableModel(parent) {}

    // A valid parent names a cell, and cells have no children here, so it gets 0. The same holds
    // for the columns.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        // The column count comes from the row type itself, so it follows a change of DeviceRow
        // without an edit here.
        return parent.isValid() ? 0 : static_cast<int>(std::tuple_size_v<DeviceRow>);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        // Other roles get an empty value, which leaves font, colour and alignment to the view.
        // checkIndex turns away an index outside the table before rows_ is read with it.
        if (role != Qt::DisplayRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
        return qs(rows_[static_cast<std::size_t>(index.row())].row[static_cast<std::size_t>(index.column())]);
    }

    // Brings rows_ to the state of next, either by a short series of edits or by replacing it
    // whole. The positions of an edit are used on rows_ as the edits before it left it, so the
    // edits have to be applied in the order given.
    void update(std::vector<ListedDevice> next) {
        const std::vector<ListEdit> edits = diffDeviceList(rows_, next);
        // 64 edits are still applied one by one; 65 cause a reset.
        if (edits.size() > kMaxListEdits) {
            beginResetModel();
            rows_ = std::move(next);
            endResetModel();
            return;
        }
        for (const ListEdit& edit : edits) {
            const int first = static_cast<int>(edit.first);
            // Qt wants the last row itself, not the one after it: first 3 with count 2 gives rows
            // 3 to 4.
            const int last = static_cast<int>(edit.first + edit.count) - 1;
            switch (edit.kind) {
                case ListEdit::Kind::Remove:
                    // The begin call has to come before rows_ changes and the end call after it.
                    // The view adjusts its own indexes between the two and would be out of step
                    // with rows_ otherwise.
                    beginRemoveRows({}, first, last);
                    applyListEdit(rows_, edit);
                    endRemoveRows();
                    break;
                case ListEdit::Kind::Insert:
                    beginInsertRows({}, first, last);
                    applyListEdit(rows_, edit);
                    endInsertRows();
                    break;
                case ListEdit::Kind::Change:
                    // The number of rows stays the same, so no begin call is needed; the signal
                    // comes after the change because the view reads the new values in answer to
                    // it.
                    applyListEdit(rows_, edit);
                    emit dataChanged(index(first, 0), index(last, columnCount() - 1), {Qt::DisplayRole});
                    break;
            }
        }
    }

private:
    // Written only by update(), which keeps its length in step with the row count the view has
    // been told.
    std::vector<ListedDevice> rows_;
};

Bar::Bar(Rgba colour, int radius, QWidget* parent) : QWidget(parent), colour_(colour), radius_(radius) {}

void Bar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolor(colour_));
    // A bar wider than the canvas it stands in ends, rounded, at the canvas's edge instead of
    // being cut.
    QRect shown = rect();
    if (const QWidget* canvas = parentWidget())
        shown = shown.intersected(canvas->rect().translated(-pos()));
    painter.drawRoundedRect(shown, radius_, radius_);
}

MainWindow::MainWindow(WindowDeps deps) : deps_(std::move(deps)) {
    setWindowTitle(qs(text("title")));
    const auto relay = deps_.relayState.snapshot();

    auto* canvas = new QWidget;
    auto* content = new QVBoxLayout(canvas);

    addFixedSpacer(content, 5);
    statusLabel_ = new QLabel;
    statusLabel_->setObjectName("statusLabel");
    QFont statusFont = statusLabel_->font();
    statusFont.setPixelSize(20);
    statusFont.setBold(true);
    statusLabel_->setFont(statusFont);
    statusLabel_->setAlignment(Qt::AlignCenter);
    setStatus(stoppedStatus(deps_.texts));
    content->addWidget(statusLabel_);
    addFixedSpacer(content, 5);

    content->addWidget(createSectionTitle(text("storagestatus")));
    {
        auto* line = row(content);
        storagePath_ = new QLabel(qs(storagePathText(deps_.texts, deps_.FILESAVEPATH.get(), false)));
        storagePath_->setObjectName("storagePath");
        // A long path is cut off rather than widening the window.
        storagePath_->setMinimumWidth(0);
        storagePath_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* openFileButton = iconButton(QIcon::fromTheme("preferences-system", drawnSettingsIcon()));
        openFileButton->setObjectName("openFileButton");
        connect(openFileButton, &QToolButton::clicked, this, [this] { chooseStoragePath(); });
        line->addWidget(storagePath_, 1);
        line->addWidget(openFileButton);
    }
    {
        auto* line = row(content);
        const SpaceBarChart chart = createSpaceBarChart(relay.totalfilelen, relay.spaceSize, canvas);
        totalspacebar_ = chart.totalBar;
        usedspaceBar_ = chart.usedBar;
        spaceinfoLabel_ = chart.infoLabel;
        auto* expandStorageButton = iconButton(QIcon::fromTheme("preferences-system", drawnSettingsIcon()));
        expandStorageButton->setObjectName("expandStorageButton");
        connect(expandStorageButton, &QToolButton::clicked, this, [this] { askStorageSize(); });
        line->addWidget(chart.chart, 1);
        line->addWidget(expandStorageButton);
    }
    addFixedSpacer(content, 10);
    addFixedSpacer(content, 20);

    content->addWidget(createSectionTitle(text("devinfo")));
    {
        auto* line = row(content);
        auto* deviceSN = new QLabel(qs(deviceSNText(deps_.sntext)));
        deviceSN->setObjectName("deviceSN");
        deviceSN->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto* copySNButton = iconButton(QIcon::fromTheme("edit-copy", drawnCopyIcon()));
        copySNButton->setObjectName("copySNButton");
        connect(copySNButton, &QToolButton::clicked, this, [this] { copySN(); });
        auto* qrCodeButton = createLink(text("qrcode"));
        qrCodeButton->setObjectName("qrCodeButton");
        connect(qrCodeButton, &QLabel::linkActivated, this, [this] { showQRPopup(); });
        line->addWidget(deviceSN);
        line->addWidget(copySNButton);
        line->addWidget(qrCodeButton);
        line->addStretch(1);
    }
    {
        auto* line = row(content);
        softwareVersion_ = new QLabel(qs(softwareVersionText(deps_.texts)));
        softwareVersion_->setObjectName("softwareVersion");
        newversionlink_ = createLink(text("newversion") + relay.checkversion);
        newversionlink_->setObjectName("newversionlink");
        newversionlink_->hide();
        connect(newversionlink_, &QLabel::linkActivated, this, [this] { openUpdatePage(); });
        auto* downloadlink = createLink(text("downloadclent"));
        downloadlink->setObjectName("downloadlink");
        connect(downloadlink, &QLabel::linkActivated, this, [this] { openDownloadPage(); });
        line->addWidget(softwareVersion_);
        line->addWidget(newversionlink_, 0, Qt::AlignCenter);
        line->addWidget(downloadlink, 0, Qt::AlignCenter);
        line->addStretch(1);
    }
    {
        auto* line = row(content);
        deviceName_ = new QLabel(qs(deviceNameText(deps_.texts, relay.devicename)));
        deviceName_->setObjectName("deviceName");
        auto* supportlink = createLink(text("supportstr"));
        supportlink->setObjectName("supportlink");
        connect(supportlink, &QLabel::linkActivated, this, [this] { openSupportPage(); });
        line->addWidget(deviceName_);
        line->addWidget(supportlink);
        line->addStretch(1);
    }
    addFixedSpacer(content, 10);

    content->addWidget(createSectionTitle(text("onlinedevice")));
    // The list is a view over the rows: with thousands of phones online it keeps no widget
    // per row and lays out only what is in sight.
    auto* deviceListScroll = new QTableView;
    deviceListScroll->setObjectName("deviceListScroll");
    deviceListScroll->setMinimumSize(480, 130);
    // Its size follows the rows, as a scroll area around labels would: the minimum while no
    // phone is online, then taller as phones come, up to the space the window has.
    deviceListScroll->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    clientList_ = new DeviceListModel(deviceListScroll);
    clientList_->setObjectName("clientList");
    deviceListScroll->setModel(clientList_);
    deviceListScroll->horizontalHeader()->hide();
    deviceListScroll->verticalHeader()->hide();
    // Four columns sharing the width like a grid of four labels.
    deviceListScroll->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Rows of one height, so the view places them without measuring each one.
    deviceListScroll->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    deviceListScroll->verticalHeader()->setDefaultSectionSize(deviceListScroll->fontMetrics().height() + 6);
    deviceListScroll->setShowGrid(false);
    deviceListScroll->setWordWrap(false);
    deviceListScroll->setSelectionMode(QAbstractItemView::NoSelection);
    deviceListScroll->setEditTriggers(QAbstractItemView::NoEditTriggers);
    deviceListScroll->setFocusPolicy(Qt::NoFocus);
    {
        // Rows on the window's own background, as plain labels are.
        QPalette palette = deviceListScroll->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        deviceListScroll->setPalette(palette);
    }
    content->addWidget(deviceListScroll);
    addFixedSpacer(content, 10);

    auto* footer = new QLabel(QString::fromUtf8(kFooterText));
    setTextColour(footer, kFooterColour);
    content->addWidget(footer, 0, Qt::AlignCenter);
    addFixedSpacer(content, 10);
    content->addStretch(1);

    setCentralWidget(canvas);

    // The refresh runs on the GUI thread, so widgets change there only; it only copies the
    // shared state under its locks and never waits.
    refresh_ = new QTimer(this);
    refresh_->setInterval(kRefreshMilliseconds);
    connect(refresh_, &QTimer::timeout, this, [this] { refreshTick(); });
    refresh_->start();
}

MainWindow::~MainWindow() = default;

SpaceBarChart MainWindow::createSpaceBarChart(std::int64_t used, std::int64_t total, QWidget* canvas) {
    const float ratio = spaceRatio(used, total);
    const int width = screenW - 40;

    auto* chart = new QWidget;
    auto* box = new QVBoxLayout(chart);
    box->setContentsMargins(0, 0, 0, 0);
    auto* infoLabel = new QLabel(qs(spaceInfoText(deps_.texts, used, total)));
    infoLabel->setObjectName("spaceinfoLabel");
    box->addWidget(infoLabel);

    auto* bars = new QHBoxLayout;
    bars->setSpacing(0);
    bars->addWidget(fixedHSpacer(5));
    // No layout inside: both bars sit at the top-left corner, the used one over the total. The
    // row leaves the holder less than the bars' width beside the button, so the bars stand in
    // the canvas, kept at the holder's corner, and may reach under the button.
    auto* holder = new QWidget;
    holder->setFixedHeight(10);
    holder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* totalBar = new Bar(kTotalBarColour, 5, canvas);
    totalBar->setObjectName("totalspacebar");
    totalBar->setGeometry(0, 0, width, 10);
    auto* usedBar = new Bar(kUsedBarColour, 5, canvas);
    usedBar->setObjectName("usedspaceBar");
    usedBar->setGeometry(0, 0, usedBarWidth(width, ratio), 10);
    bars->addWidget(holder, 1);
    bars->addWidget(fixedHSpacer(5));
    box->addLayout(bars);
    new Anchor(holder, {totalBar, usedBar});
    return {chart, totalBar, usedBar, infoLabel};
}

// No layout places the bars, so this is where they follow a change of the window's width, at the
// next refresh and not during the resize itself.
void MainWindow::updateSpaceBarChart(std::int64_t used, std::int64_t total) {
    const QWidget* canvas = centralWidget();
    const int width = chartWidth(canvas != nullptr ? canvas->width() : screenW);
    const float ratio = spaceRatio(used, total);
    totalspacebar_->resize(width, 10);
    usedspaceBar_->resize(usedBarWidth(width, ratio), 10);
    // A resize to the same size causes no painting. The explicit update covers that case, because
    // the holder's edge, where paintEvent ends the bar, may have moved.
    usedspaceBar_->update();
    totalspacebar_->update();
    spaceinfoLabel_->setText(qs(spaceInfoText(deps_.texts, used, total)));
}

void MainWindow::setStatus(const StatusView& status) {
    statusLabel_->setText(qs(status.text));
    setTextColour(statusLabel_, status.colour);
}

// Both snapshots are the function's own copies, so no lock is held while the widgets change. They
// are taken one after the other and may show slightly different moments.
void MainWindow::updateTrafficeLabel() {
    // One copy of each shared state, taken one lock at a time.
    const auto relay = deps_.relayState.snapshot();
    const auto clients = deps_.clientMap.snapshot();
    RefreshView view = refreshView(deps_.texts, relay, clients);

    // An empty value leaves the link as it is, shown or hidden.
    if (view.newVersion) {
        // Once shown it stays, whatever later reports say.
        setLinkText(newversionlink_, *view.newVersion);
        newversionlink_->show();
    }
    // The rows are moved out of the view here; the lines below use its other fields only.
    clientList_->update(std::move(view.rows));
    softwareVersion_->setText(qs(view.softwareVersion));
    deviceName_->setText(qs(view.deviceName));
    updateSpaceBarChart(view.used, view.total);
    setStatus(view.status);
}

void MainWindow::refreshTick() {
    updateTrafficeLabel();
    // The count of lines left out of the log comes within a tick of its window's end.
    deps_.logger.writeEndedCounts();
    if (deps_.relayState.connectStatus() == "closed") {
        deps_.logger.writeLog({"relay reconnect", "cloud service", store::LogPool::cloud}, "Reconnect node");
        if (deps_.connectServer) deps_.connectServer();
    }
}

void MainWindow::chooseStoragePath() {
    const QString folder =
        QFileDialog::getExistingDirectory(this, QString(), QString(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) return;  // cancelled
    const Status status = applyStoragePath(folder.toStdString());
    if (!status.ok()) QMessageBox::critical(this, QStringLiteral("Error"), qs(status.message()));
}

Status MainWindow::applyStoragePath(const std::string& path) {
    // Every upload into a folder that takes no files would fail.
    if (const Status usable = canCreateFileIn(path); !usable.ok())
        return Status::Error(text("storagepathunwritable") + "\n" + path + ": " + usable.message());
    // Stored files stay where they are; later requests use the new root.
    deps_.FILESAVEPATH.set(path);
    store::updateConfig(deps_.db, "savepath", path);
    storagePath_->setText(qs(storagePathText(deps_.texts, path, true)));
    storagePath_->setToolTip(qs(path));
    return Status::Ok();
}

// The dialog lives on the stack and owns its widgets, so numberEntry can still be read after
// exec() returns and goes away with the dialog at the end. exec() runs an event loop of its own,
// so the refresh timer keeps firing while the dialog is open.
void MainWindow::askStorageSize() {
    QDialog dialog(this);
    dialog.setWindowTitle(qs(text("setstoragesizetitle")));
    auto* layout = new QVBoxLayout(&dialog);
    auto* numberEntry = new QLineEdit;
    numberEntry->setObjectName("numberEntry");
    numberEntry->setPlaceholderText(qs(text("pleaseenter")));
    numberEntry->setFixedSize(220, 40);
    // The check only marks the entry; confirming stays possible.
    connect(numberEntry, &QLineEdit::textChanged, numberEntry, [numberEntry](const QString& t) {
        // Runs on a change of the text only, so the entry has no red border when the dialog opens.
        numberEntry->setStyleSheet(isDecimalInteger(t.toStdString())
                                       ? QString()
                                       : QStringLiteral("QLineEdit { border: 1px solid red; }"));
    });
    layout->addWidget(numberEntry, 0, Qt::AlignCenter);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(qs(text("cancel")), QDialogButtonBox::RejectRole);
    buttons->addButton(qs(text("confirm")), QDialogButtonBox::AcceptRole);
    // The roles given above decide which of the two signals a button raises; these connections are
    // what makes either button close the dialog.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // Cancel, Escape and closing the dialog all end here with nothing changed.
    if (dialog.exec() != QDialog::Accepted) return;

    // The dialog is already closed when the entry is checked, so a refused number is reported in a
    // message box and has to be entered anew.
    const Status status = applyStorageSize(numberEntry->text().toStdString());
    if (!status.ok()) QMessageBox::critical(this, QStringLiteral("Error"), qs(status.message()));
}

// An entry that does not convert returns its error before any state changes. The background task
// captures its own copies of the callback and the size and uses nothing of the window, whose
// widgets belong to the GUI thread.
Status MainWindow::applyStorageSize(const std::string& entered) {
    const Result<std::int64_t> bytes = storageSizeBytes(entered);
    if (!bytes.ok()) return bytes.status();
    // The chart shows the new size at once, whatever the cloud service answers.
    deps_.relayState.setSpaceSize(bytes.value());
    // Without a callback the new size is set in the relay state only.
    if (deps_.setSpace) {
        // The cloud call may take its whole time-out; the window stays responsive meanwhile.
        background_.start([setSpace = deps_.setSpace, size = bytes.value()] { setSpace(size); });
    }
    // Says that the entry was accepted, not that the cloud service took it: the call may still be
    // running.
    return Status::Ok();
}

void MainWindow::copySN() {
    // Copies the bare value from deps_, not the text of the label, which deviceSNText has
    // formatted for display.
    QApplication::clipboard()->setText(qs(deps_.sntext));
    QMessageBox::information(this, QStringLiteral("Information"), qs(text("clipboardok")));
}

void MainWindow::showQRPopup() {
    if (popupWindow_) {
        popupWindow_->show();
        popupWindow_->raise();
        popupWindow_->activateWindow();
        popupWindow_->setFocus();
        return;
    }
    auto* popup = new QWidget(this, Qt::Window);
    popup->setObjectName("popupWindow");
    // Deleted when closed, which empties popupWindow_, so the next tap makes a new one.
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setWindowTitle(QStringLiteral("QR Code"));
    auto* box = new QVBoxLayout(popup);
    // No margins of the layout's own: the window is 220 x 220 around the 200 x 200 image.
    box->setContentsMargins(0, 0, 0, 0);
    auto* imageCanvas = new QLabel;
    imageCanvas->setObjectName("imageCanvas");
    if (!deps_.qrfname.empty()) imageCanvas->setPixmap(QPixmap(qs(deps_.qrfname)));
    box->addWidget(imageCanvas, 0, Qt::AlignCenter);
    popup->resize(220, 220);
    popupWindow_ = popup;
    popup->show();
}

void MainWindow::openUpdatePage() {
    // The address is built at the tap, from the settings and the language selected at that moment.
    // Without an openURL callback the tap does nothing, as with the two links below.
    if (deps_.openURL) deps_.openURL(updatePageUrl(deps_.settings, deps_.texts.selectedLang()));
}

void MainWindow::openDownloadPage() {
    if (deps_.openURL) deps_.openURL(text("clienturl"));
}

void MainWindow::openSupportPage() {
    if (deps_.openURL) deps_.openURL(text("supporturl"));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // No is the default button, so pressing Enter or Escape keeps the program running.
    const auto answer = QMessageBox::question(this, qs(text("exit")), qs(text("exitalert")),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        // An ignored close event leaves the window open and the refresh timer running.
        event->ignore();
        return;
    }
    event->accept();
    // Every other window (the QR popup) goes with the main one.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this) w->close();
    // exit(), unlike quit(), does not send every window another close request.
    QCoreApplication::exit(0);
}

}  // namespace orv::shell
